#include "plot.h"

#include <cairo.h>
#include <fftw3.h>
#include <fmt/core.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "report.h"

namespace greetbox {

namespace {

constexpr int kWidth = 1400, kHeight = 770;
constexpr double kLeft = 80, kRight = 30, kTop = 60;
constexpr double kWaveH = 250, kStripH = 22, kSpecH = 330, kPanelGap = 16;
constexpr double kMaxHz = 4000;     // DTMF lies below 1700 Hz
constexpr double kFloorDb = -90.0;  // darkest colour of the spectrogram

struct Rgb {
  double r, g, b;
};

// Dark blue through purple and orange to pale yellow, for 0..1.
Rgb heat(double v) {
  static const Rgb stops[] = {{0.00, 0.00, 0.02}, {0.23, 0.06, 0.43},
                              {0.60, 0.15, 0.50}, {0.93, 0.35, 0.28},
                              {0.99, 0.70, 0.30}, {0.99, 0.99, 0.75}};
  v = std::clamp(v, 0.0, 1.0) * 5.0;
  int i = std::min(4, static_cast<int>(v));
  double f = v - i;
  return {stops[i].r + f * (stops[i + 1].r - stops[i].r),
          stops[i].g + f * (stops[i + 1].g - stops[i].g),
          stops[i].b + f * (stops[i + 1].b - stops[i].b)};
}

double tickStep(double duration) {
  for (double s : {0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 30.0, 60.0,
                   120.0, 300.0})
    if (duration / s <= 14) return s;
  return 600.0;
}

void text(cairo_t* cr, double x, double y, const std::string& s,
          double align = 0.0, double size = 13) {
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, s.c_str(), &ext);
  cairo_move_to(cr, x - align * ext.width - ext.x_bearing, y);
  cairo_show_text(cr, s.c_str());
}

// What the picture needs of the samples, gathered in one streaming pass:
// the smallest and largest sample under each pixel column and a spectrum at
// each column's middle.
struct PlotData {
  int columns = 0, bins = 0;
  double binHz = 1;
  std::vector<float> lo, hi;
  std::vector<float> spec;  // columns x bins, dB full scale
  float& at(int c, int k) { return spec[static_cast<size_t>(c) * bins + k]; }
};

// An FFT of about 46 ms at any rate.
int fftSize(int rate) {
  int n = 256;
  while (n < 16384 && n < 0.046 * rate) n *= 2;
  return n;
}

// The spectrum of the last `ring.size()` samples (oldest at `oldest`) into
// column `c`.
class Spectra {
 public:
  Spectra(int n, PlotData& d)
      : n_(n),
        d_(d),
        in_(fftw_alloc_real(n)),
        out_(fftw_alloc_complex(n / 2 + 1)),
        window_(n) {
    plan_ = fftw_plan_dft_r2c_1d(n, in_, out_, FFTW_ESTIMATE);
    for (int i = 0; i < n; ++i) {
      window_[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1));
      wsum_ += window_[i];
    }
  }
  ~Spectra() {
    fftw_destroy_plan(plan_);
    fftw_free(out_);
    fftw_free(in_);
  }
  Spectra(const Spectra&) = delete;
  Spectra& operator=(const Spectra&) = delete;

  void column(int c, const std::vector<float>& ring, size_t oldest) {
    for (int i = 0; i < n_; ++i)
      in_[i] = ring[(oldest + i) % ring.size()] * window_[i];
    fftw_execute(plan_);
    for (int k = 0; k < d_.bins; ++k) {
      double amp = 2.0 * std::hypot(out_[k][0], out_[k][1]) / wsum_;
      d_.at(c, k) = static_cast<float>(
          amp > 0 ? std::max(kFloorDb, 20 * std::log10(amp)) : kFloorDb);
    }
  }

 private:
  int n_;
  PlotData& d_;
  double* in_;
  fftw_complex* out_;
  fftw_plan plan_;
  std::vector<double> window_;
  double wsum_ = 0;
};

// Streams the source once more; false when it cannot be read again.
bool gather(FrameSource& src, const Timeline& t, int columns, PlotData& d) {
  if (!src.rewind()) return false;
  const int fft = fftSize(src.rate());
  d.columns = columns;
  d.binHz = src.rate() / static_cast<double>(fft);
  d.bins = std::min(fft / 2 + 1, static_cast<int>(kMaxHz / d.binHz) + 1);
  d.lo.assign(columns, 0.0f);
  d.hi.assign(columns, 0.0f);
  d.spec.assign(static_cast<size_t>(columns) * d.bins, kFloorDb);
  const size_t frames = t.frames, ch = static_cast<size_t>(src.channels());
  if (frames == 0) return true;
  Spectra spectra(fft, d);
  std::vector<float> ring(fft, 0.0f), block(4096 * ch);
  size_t pos = 0;  // frames taken
  int next = 0;    // next spectrum column
  // Column c's spectrum ends fft/2 frames past its middle.
  auto due = [&](int c) {
    return static_cast<size_t>((c + 0.5) / columns * frames) + fft / 2;
  };
  auto take = [&](float x) {
    if (pos < frames) {
      const size_t c = pos * columns / frames;
      d.lo[c] = std::min(d.lo[c], x);
      d.hi[c] = std::max(d.hi[c], x);
    }
    ring[pos % fft] = x;
    ++pos;
    for (; next < columns && due(next) <= pos; ++next)
      spectra.column(next, ring, pos % fft);
  };
  while (size_t n = src.read(block.data(), 4096)) {
    for (size_t i = 0; i < n && pos < frames; ++i) {
      float sum = 0;
      if (t.channel >= 0) {
        sum = block[i * ch + t.channel];
      } else {
        for (size_t c = 0; c < ch; ++c) sum += block[i * ch + c];
        sum /= static_cast<float>(ch);
      }
      take(sum);
    }
  }
  while (next < columns) take(0.0f);  // the last columns' windows run past
  return true;
}

void drawSpectrogram(cairo_t* cr, PlotData& d, double top) {
  const int rows = static_cast<int>(kSpecH);
  cairo_surface_t* img =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, d.columns, rows);
  cairo_surface_flush(img);
  unsigned char* data = cairo_image_surface_get_data(img);
  const int stride = cairo_image_surface_get_stride(img);
  for (int row = 0; row < rows; ++row) {
    double hz = (1.0 - (row + 0.5) / rows) * kMaxHz;
    int k = std::min(d.bins - 1, static_cast<int>(std::lround(hz / d.binHz)));
    auto* line = reinterpret_cast<uint32_t*>(
        data + static_cast<std::ptrdiff_t>(row) * stride);
    for (int c = 0; c < d.columns; ++c) {
      Rgb col = heat((d.at(c, k) - kFloorDb) / -kFloorDb);
      line[c] = static_cast<uint32_t>(col.r * 255) << 16 |
                static_cast<uint32_t>(col.g * 255) << 8 |
                static_cast<uint32_t>(col.b * 255);
    }
  }
  cairo_surface_mark_dirty(img);
  cairo_set_source_surface(cr, img, kLeft, top);
  cairo_paint(cr);
  cairo_surface_destroy(img);
}

void drawWaveform(cairo_t* cr, const PlotData& d, double plotW) {
  cairo_set_source_rgb(cr, 0.97, 0.97, 0.97);
  cairo_rectangle(cr, kLeft, kTop, plotW, kWaveH);
  cairo_fill(cr);
  const double mid = kTop + kWaveH / 2;
  cairo_set_source_rgb(cr, 0.13, 0.33, 0.63);
  cairo_set_line_width(cr, 1.0);
  for (int c = 0; c < d.columns; ++c) {
    cairo_move_to(cr, kLeft + c + 0.5, mid - d.hi[c] * kWaveH / 2);
    cairo_line_to(cr, kLeft + c + 0.5, mid - d.lo[c] * kWaveH / 2 + 0.5);
  }
  cairo_stroke(cr);
}

struct Layout {
  double plotW, stripTop, specTop, specBottom, duration;
  double x(double sec) const { return kLeft + sec / duration * plotW; }
};

// Sound segments on the strip between the panels.
void drawSounds(cairo_t* cr, const Timeline& t, const Layout& l) {
  cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
  cairo_rectangle(cr, kLeft, l.stripTop, l.plotW, kStripH);
  cairo_fill(cr);
  for (const SoundSegment& s : t.sounds) {
    if (s.dtmf)
      cairo_set_source_rgb(cr, 0.90, 0.45, 0.10);
    else
      cairo_set_source_rgb(cr, 0.20, 0.60, 0.30);
    cairo_rectangle(cr, l.x(s.start), l.stripTop + 4,
                    std::max(1.0, l.x(s.end) - l.x(s.start)), kStripH - 8);
    cairo_fill(cr);
  }
}

// Bursts: a band over both panels, the digit above, the two measured tones
// marked in the spectrogram.
void drawBursts(cairo_t* cr, const Timeline& t, const Layout& l) {
  for (const ToneBurst& b : t.bursts) {
    const double x0 = l.x(b.start), x1 = l.x(b.end);
    cairo_set_source_rgba(cr, 1.0, 0.55, 0.0, 0.18);
    cairo_rectangle(cr, x0, kTop, x1 - x0, kWaveH);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1.0, 0.55, 0.0, 0.9);
    cairo_set_line_width(cr, 1.0);
    for (double edge : {x0, x1}) {
      cairo_move_to(cr, edge, kTop);
      cairo_line_to(cr, edge, l.specBottom);
    }
    cairo_stroke(cr);
    cairo_set_line_width(cr, 2.0);
    cairo_set_source_rgb(cr, 1, 1, 1);
    for (double hz : {b.rowFreq, b.colFreq}) {
      double y = l.specBottom - hz / kMaxHz * kSpecH;
      cairo_move_to(cr, x0, y);
      cairo_line_to(cr, x1, y);
    }
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.75, 0.30, 0.0);
    text(cr, (x0 + x1) / 2, kTop - 6, fmt::format("{}", b.digit), 0.5, 15);
  }
}

void drawRotated(cairo_t* cr, double x, double y, const std::string& s) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_rotate(cr, -M_PI / 2);
  text(cr, 0, 0, s, 0.5);
  cairo_restore(cr);
}

// Frames, axes, labels.
void drawAxes(cairo_t* cr, const Layout& l) {
  const double mid = kTop + kWaveH / 2;
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
  cairo_set_line_width(cr, 1.0);
  cairo_rectangle(cr, kLeft, kTop, l.plotW, kWaveH);
  cairo_rectangle(cr, kLeft, l.specTop, l.plotW, kSpecH);
  cairo_stroke(cr);
  for (double v : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
    double y = mid - v * kWaveH / 2;
    cairo_move_to(cr, kLeft - 5, y);
    cairo_line_to(cr, kLeft, y);
    text(cr, kLeft - 8, y + 4, fmt::format("{:g}", v), 1.0);
  }
  for (double hz = 0; hz <= kMaxHz; hz += 500) {
    double y = l.specBottom - hz / kMaxHz * kSpecH;
    cairo_move_to(cr, kLeft - 5, y);
    cairo_line_to(cr, kLeft, y);
    text(cr, kLeft - 8, y + 4, fmt::format("{:g}", hz), 1.0);
  }
  const double step = tickStep(l.duration);
  for (double s = 0; s <= l.duration + 1e-9; s += step) {
    cairo_move_to(cr, l.x(s), l.specBottom);
    cairo_line_to(cr, l.x(s), l.specBottom + 5);
    text(cr, l.x(s), l.specBottom + 20, fmt::format("{:g}", s), 0.5);
  }
  cairo_stroke(cr);
  text(cr, kLeft + l.plotW / 2, l.specBottom + 40, "time (s)", 0.5);
  drawRotated(cr, 18, mid, "level (full scale)");
  drawRotated(cr, 18, (l.specTop + l.specBottom) / 2, "frequency (Hz)");
  text(cr, kLeft - 8, l.stripTop + 16, "sound", 1.0, 11);
}

}  // namespace

bool plotTimeline(const std::string& path, const std::string& title,
                  FrameSource& src, const Timeline& t, std::string& error) {
  Layout l;
  l.plotW = kWidth - kLeft - kRight;
  l.stripTop = kTop + kWaveH + kPanelGap;
  l.specTop = l.stripTop + kStripH + kPanelGap;
  l.specBottom = l.specTop + kSpecH;
  l.duration = std::max(t.duration, 1e-3);
  PlotData d;
  if (!gather(src, t, static_cast<int>(l.plotW), d)) {
    error = fmt::format("cannot read {} again for the plot", title);
    return false;
  }

  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                         CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  drawSpectrogram(cr, d, l.specTop);
  drawWaveform(cr, d, l.plotW);
  drawSounds(cr, t, l);
  drawBursts(cr, t, l);
  drawAxes(cr, l);
  text(cr, kLeft, 24,
       fmt::format("{}: {:.3f} s, peak {:.1f} dBFS; {}", title, t.duration,
                   dbfs(std::max(t.peakLeft, t.peakRight)), timelineSummary(t)),
       0.0, 15);
  cairo_destroy(cr);
  cairo_status_t st = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) {
    error =
        fmt::format("cannot write {}: {}", path, cairo_status_to_string(st));
    return false;
  }
  return true;
}

void releasePlotCaches() {
  cairo_debug_reset_static_data();
  FcFini();
}

}  // namespace greetbox
