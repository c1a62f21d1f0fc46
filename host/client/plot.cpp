#include "plot.h"

#include <cairo.h>
#include <fftw3.h>
#include <fmt/core.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "report.h"

namespace greetbox {

namespace {

constexpr int kWidth = 1400, kHeight = 770;
constexpr double kLeft = 80, kRight = 30, kTop = 60;
constexpr double kWaveH = 250, kStripH = 22, kSpecH = 330, kPanelGap = 16;
constexpr int kFft = 2048;          // 46 ms at 44.1 kHz: 21.5 Hz per bin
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

// The recording as one channel, full scale 1.0.
std::vector<double> mono(const Pcm& pcm) {
  const int ch = std::max(1, pcm.channels);
  std::vector<double> x(pcm.frames());
  for (size_t i = 0; i < x.size(); ++i) {
    double sum = 0;
    for (int c = 0; c < ch; ++c) sum += pcm.samples[i * ch + c];
    x[i] = sum / ch / 32768.0;
  }
  return x;
}

// Spectrogram columns: amplitude in dB full scale for each FFT bin up to
// kMaxHz, one column per pixel.
std::vector<std::vector<float>> spectrogram(const std::vector<double>& x,
                                            int columns, int bins) {
  std::vector<std::vector<float>> out(columns, std::vector<float>(bins));
  double* in = fftw_alloc_real(kFft);
  fftw_complex* spec = fftw_alloc_complex(kFft / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(kFft, in, spec, FFTW_ESTIMATE);
  std::vector<double> window(kFft);
  double wsum = 0;
  for (int i = 0; i < kFft; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / (kFft - 1));
    wsum += window[i];
  }
  for (int c = 0; c < columns; ++c) {
    const double centre = (c + 0.5) / columns * static_cast<double>(x.size());
    const long first = static_cast<long>(centre) - kFft / 2;
    for (int i = 0; i < kFft; ++i) {
      long at = first + i;
      in[i] =
          at >= 0 && at < static_cast<long>(x.size()) ? x[at] * window[i] : 0.0;
    }
    fftw_execute(plan);
    for (int k = 0; k < bins; ++k) {
      double amp = 2.0 * std::hypot(spec[k][0], spec[k][1]) / wsum;
      out[c][k] = static_cast<float>(
          amp > 0 ? std::max(kFloorDb, 20 * std::log10(amp)) : kFloorDb);
    }
  }
  fftw_destroy_plan(plan);
  fftw_free(spec);
  fftw_free(in);
  return out;
}

}  // namespace

bool plotTimeline(const std::string& path, const std::string& title,
                  const Pcm& pcm, const Timeline& t, std::string& error) {
  const double plotW = kWidth - kLeft - kRight;
  const double waveTop = kTop, waveBottom = kTop + kWaveH;
  const double stripTop = waveBottom + kPanelGap;
  const double specTop = stripTop + kStripH + kPanelGap;
  const double specBottom = specTop + kSpecH;
  const double duration = std::max(t.duration, 1e-3);
  const int columns = static_cast<int>(plotW);
  auto xAt = [&](double sec) { return kLeft + sec / duration * plotW; };

  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                         CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  const std::vector<double> x = mono(pcm);
  const size_t frames = x.size();

  // --- Spectrogram, drawn pixel by pixel into an image of its own.
  const int bins = static_cast<int>(kMaxHz / (pcm.rate / double(kFft))) + 1;
  const int specRows = static_cast<int>(kSpecH);
  if (frames > 0) {
    auto cols = spectrogram(x, columns, bins);
    cairo_surface_t* img =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, columns, specRows);
    cairo_surface_flush(img);
    unsigned char* data = cairo_image_surface_get_data(img);
    const int stride = cairo_image_surface_get_stride(img);
    for (int row = 0; row < specRows; ++row) {
      double hz = (1.0 - (row + 0.5) / specRows) * kMaxHz;
      int k = std::min(
          bins - 1,
          static_cast<int>(std::lround(hz / (pcm.rate / double(kFft)))));
      auto* line = reinterpret_cast<uint32_t*>(data + row * stride);
      for (int c = 0; c < columns; ++c) {
        Rgb col = heat((cols[c][k] - kFloorDb) / -kFloorDb);
        line[c] = static_cast<uint32_t>(col.r * 255) << 16 |
                  static_cast<uint32_t>(col.g * 255) << 8 |
                  static_cast<uint32_t>(col.b * 255);
      }
    }
    cairo_surface_mark_dirty(img);
    cairo_set_source_surface(cr, img, kLeft, specTop);
    cairo_paint(cr);
    cairo_surface_destroy(img);
  }

  // --- Waveform: the smallest and largest sample under each pixel column.
  cairo_set_source_rgb(cr, 0.97, 0.97, 0.97);
  cairo_rectangle(cr, kLeft, waveTop, plotW, kWaveH);
  cairo_fill(cr);
  const double mid = (waveTop + waveBottom) / 2;
  cairo_set_source_rgb(cr, 0.13, 0.33, 0.63);
  cairo_set_line_width(cr, 1.0);
  for (int c = 0; c < columns && frames > 0; ++c) {
    size_t a = static_cast<size_t>(double(c) / columns * frames);
    size_t b =
        std::max(a + 1, static_cast<size_t>(double(c + 1) / columns * frames));
    b = std::min(b, frames);
    double lo = 0, hi = 0;
    for (size_t i = a; i < b; ++i) {
      lo = std::min(lo, x[i]);
      hi = std::max(hi, x[i]);
    }
    cairo_move_to(cr, kLeft + c + 0.5, mid - hi * kWaveH / 2);
    cairo_line_to(cr, kLeft + c + 0.5, mid - lo * kWaveH / 2 + 0.5);
  }
  cairo_stroke(cr);

  // --- Sound segments on the strip between the panels.
  cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
  cairo_rectangle(cr, kLeft, stripTop, plotW, kStripH);
  cairo_fill(cr);
  for (const SoundSegment& s : t.sounds) {
    if (s.dtmf)
      cairo_set_source_rgb(cr, 0.90, 0.45, 0.10);
    else
      cairo_set_source_rgb(cr, 0.20, 0.60, 0.30);
    cairo_rectangle(cr, xAt(s.start), stripTop + 4,
                    std::max(1.0, xAt(s.end) - xAt(s.start)), kStripH - 8);
    cairo_fill(cr);
  }

  // --- Bursts: a band over both panels, the digit above, the two tones
  // marked in the spectrogram.
  for (const ToneBurst& b : t.bursts) {
    const double x0 = xAt(b.start), x1 = xAt(b.end);
    cairo_set_source_rgba(cr, 1.0, 0.55, 0.0, 0.18);
    cairo_rectangle(cr, x0, waveTop, x1 - x0, kWaveH);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1.0, 0.55, 0.0, 0.9);
    cairo_set_line_width(cr, 1.0);
    for (double edge : {x0, x1}) {
      cairo_move_to(cr, edge, waveTop);
      cairo_line_to(cr, edge, specBottom);
    }
    cairo_stroke(cr);
    cairo_set_line_width(cr, 2.0);
    cairo_set_source_rgb(cr, 1, 1, 1);
    for (double hz : {b.rowHz, b.colHz}) {
      double y = specBottom - hz / kMaxHz * kSpecH;
      cairo_move_to(cr, x0, y);
      cairo_line_to(cr, x1, y);
    }
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.75, 0.30, 0.0);
    text(cr, (x0 + x1) / 2, waveTop - 6, fmt::format("{}", b.digit), 0.5, 15);
  }

  // --- Frames, axes, labels.
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
  cairo_set_line_width(cr, 1.0);
  cairo_rectangle(cr, kLeft, waveTop, plotW, kWaveH);
  cairo_rectangle(cr, kLeft, specTop, plotW, kSpecH);
  cairo_stroke(cr);
  for (double v : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
    double y = mid - v * kWaveH / 2;
    cairo_move_to(cr, kLeft - 5, y);
    cairo_line_to(cr, kLeft, y);
    text(cr, kLeft - 8, y + 4, fmt::format("{:g}", v), 1.0);
  }
  for (double hz = 0; hz <= kMaxHz; hz += 500) {
    double y = specBottom - hz / kMaxHz * kSpecH;
    cairo_move_to(cr, kLeft - 5, y);
    cairo_line_to(cr, kLeft, y);
    text(cr, kLeft - 8, y + 4, fmt::format("{:g}", hz), 1.0);
  }
  const double step = tickStep(duration);
  for (double s = 0; s <= duration + 1e-9; s += step) {
    cairo_move_to(cr, xAt(s), specBottom);
    cairo_line_to(cr, xAt(s), specBottom + 5);
    text(cr, xAt(s), specBottom + 20, fmt::format("{:g}", s), 0.5);
  }
  cairo_stroke(cr);
  text(cr, kLeft + plotW / 2, specBottom + 40, "time (s)", 0.5);
  cairo_save(cr);
  cairo_translate(cr, 18, mid);
  cairo_rotate(cr, -M_PI / 2);
  text(cr, 0, 0, "level (full scale)", 0.5);
  cairo_restore(cr);
  cairo_save(cr);
  cairo_translate(cr, 18, (specTop + specBottom) / 2);
  cairo_rotate(cr, -M_PI / 2);
  text(cr, 0, 0, "frequency (Hz)", 0.5);
  cairo_restore(cr);
  text(cr, kLeft - 8, stripTop + 16, "sound", 1.0, 11);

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
