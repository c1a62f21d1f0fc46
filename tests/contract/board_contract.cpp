#include "board_contract.h"

#include <sys/stat.h>

#include <filesystem>

namespace contract {

namespace fs = std::filesystem;

void makeCardFolder(const harness::TempDir& root) {
  const std::string card = root.file("card");
  fs::create_directories(card + "/Sub/Deeper");
  fs::create_directories(root.file("outside"));
  root.write("outside/secret.txt", "secret");
  root.write("sibling.txt", "sibling");
  root.write("card/greeting.wav", "RIFF");
  root.write("card/Sub/inner.txt", "inner");
  root.write("card/readonly.txt", "ro");
  chmod((card + "/readonly.txt").c_str(), 0444);
  fs::create_directory_symlink("../outside", card + "/out");
  fs::create_symlink("../outside/secret.txt", card + "/link.txt");
  fs::create_symlink("greeting.wav", card + "/inlink.txt");
  fs::create_symlink("/etc/hostname", card + "/abs.txt");
}

std::map<std::string, std::string> snapshot(const harness::TempDir& root) {
  std::map<std::string, std::string> m;
  for (auto it = fs::recursive_directory_iterator(root.path());
       it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root.path()).string();
    // What makeCardFolder made and what became of it; not what a test keeps
    // beside it.
    const std::string top = rel.substr(0, rel.find('/'));
    if (top != "card" && top != "outside" && top != "sibling.txt") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      m[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      const std::vector<uint8_t> bytes = root.read(rel);
      m[rel].assign(bytes.begin(), bytes.end());
    } else {
      m[rel] = "<dir>";
    }
  }
  return m;
}

std::vector<NameCase> nameCases() {
  std::vector<NameCase> c = {
      {"new.txt", false, "new.txt"},
      {"/lead.txt", false, "lead.txt"},
      {"//twice.txt", false, "twice.txt"},
      {"Sub/new.txt", false, "Sub/new.txt"},
      {"SUB/new2.txt", false, "Sub/new2.txt"},  // case does not count
      {"GREETING.WAV", true, "greeting.wav"},   // the same file
      {"Sub/INNER.TXT", true, "Sub/inner.txt"},
      {"/Sub//inner.txt", true, "Sub/inner.txt"},  // repeated "/"
      {"trail.", false, "trail"},  // trailing dots and spaces dropped
      {"trail2 . .", false, "trail2"},
      {"Sub./dots...", false, "Sub/dots"},
      {"greeting.wav. ", true, "greeting.wav"},
      {std::string(255, 'n'), false, std::string(255, 'n')},
      {std::string(256, 'n'), false, ""},
      {"nodir/file.txt", false, ""},  // parent folders are never created
      {"Sub/nodir/file.txt", false, ""},
      {"Sub/inner.txt/x", false, ""},  // a file is no folder
      {"..", false, ""},
      {".", false, ""},
      {"...", false, ""},
      {"../escape.txt", false, ""},
      {"../sibling.txt", false, ""},
      {"Sub/../new3.txt", false, ""},
      {"a/../b", false, ""},
      {"/etc/passwd", false, ""},
      {"out/secret.txt", false, ""},  // a link that leads out
      {"out", false, ""},
      {"link.txt", false, ""},
      {"abs.txt", false, ""},
      {"inlink.txt", false, ""},  // links are refused even inside
      {"Sub", true, ""},          // a folder: exists, cannot be written
      {"/", true, ""},
      {"", false, ""},
      {"readonly.txt", true, ""},
  };
  for (char ch : std::string("\"*:<>?\\|"))
    c.push_back({std::string("a") + ch + "b.txt", false, ""});
  for (int ch = 1; ch <= 31; ++ch)
    c.push_back(
        {std::string("c") + static_cast<char>(ch) + "d.txt", false, ""});
  return c;
}

std::string markOf(size_t index) { return "+" + std::to_string(index); }

namespace {

// Where "Sub/new.txt" of the name cases landed, and what it holds.
std::string newInSub() {
  const auto cases = nameCases();
  for (size_t i = 0; i < cases.size(); ++i)
    if (cases[i].name == "Sub/new.txt") return markOf(i);
  return "";
}

}  // namespace

std::vector<CardStep> cardSteps() {
  using S = CardStep;
  return {
      {S::Remove, "../sibling.txt", "", "n"},
      {S::Remove, "out/secret.txt", "", "n"},
      {S::Remove, "link.txt", "", "n"},
      {S::Remove, "Sub", "", "n"},           // a folder
      {S::Remove, "readonly.txt", "", "n"},  // read-only
      {S::Remove, "absent.txt", "", "n"},
      {S::Rename, "greeting.wav", "../moved.wav", "n"},
      {S::Rename, "greeting.wav", "out/moved.wav", "n"},
      {S::Rename, "out/secret.txt", "stolen.txt", "n"},
      {S::Rename, "link.txt", "stolen.txt", "n"},
      {S::Rename, "Sub/inner.txt", "GREETING.wav", "n"},  // never replaces
      {S::Rename, "Sub", "Sub/Deeper/x", "n"},            // not into itself
      {S::Rename, "Sub/INNER.txt", "Sub/moved.txt", "y"},
      {S::Remove, "GREETING.WAV", "", "y"},
      {S::Read, "SUB/NEW.TXT", "", "y" + newInSub()},
      {S::Rename, "sub/new.txt", "Sub/Deeper/moved.txt", "y"},
      {S::Read, "sub/deeper/moved.txt", "", "y" + newInSub()},
      {S::Remove, "Sub/Deeper/moved.txt", "", "y"},
      {S::Read, "Sub/Deeper/moved.txt", "", "n"},
      {S::Read, "Sub", "", "n"},  // a folder is no file
  };
}

std::map<std::string, std::string> afterCardTable(
    const std::map<std::string, std::string>& before) {
  std::map<std::string, std::string> m = before;
  const auto cases = nameCases();
  for (size_t i = 0; i < cases.size(); ++i)
    if (!cases[i].landsAt.empty()) m["card/" + cases[i].landsAt] += markOf(i);
  m.erase("card/greeting.wav");
  m["card/Sub/moved.txt"] = m["card/Sub/inner.txt"];
  m.erase("card/Sub/inner.txt");
  m.erase("card/Sub/new.txt");  // moved, then removed
  return m;
}

std::vector<LatencyCase> latencyCases(const board_model::CardLatency& lat) {
  return {{"exists", lat.exists},
          {"open", lat.open},
          {"write 1000", lat.write(1000)},
          {"write 512", lat.write(512)},
          {"close", lat.close},
          {"rename", lat.rename},
          {"remove", lat.remove}};
}

}  // namespace contract
