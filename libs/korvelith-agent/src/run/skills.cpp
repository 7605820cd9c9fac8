/*
 * Finds skill folders on disk, reads the header of each SKILL.md, lists the skills for the prompt
 * and returns the body of one by name. load_skills feeds both the list and read_skill, so a name
 * shown to the model is the one the lookup compares. Nothing is cached: a lookup scans the
 * directory again and then rereads the chosen file.
 */
#include "korvelith_agent/run/skills.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "korvelith_agent/util.hpp"

namespace korvelith_agent::skills {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view strip_char(std::string_view s, char q) {
  while (!s.empty() && s.front() == q) s.remove_prefix(1);
  while (!s.empty() && s.back() == q) s.remove_suffix(1);
  return s;
}

}  // namespace

// Without an opening "---" and a later line that starts with "---", the whole text becomes the
// body, untrimmed, under the default name.
FrontMatter parse_frontmatter(std::string_view text, std::string_view default_name) {
  FrontMatter out{std::string(default_name), {}, {}};
  std::string_view t = trim_start(text);
  // Searching from position 3 lets the newline right after the opening marker match, so an empty
  // header is valid: "---\n---" closes at 3.
  size_t close = t.size() >= 3 ? t.find("\n---", 3) : std::string_view::npos;
  if (!t.starts_with("---") || close == std::string_view::npos) {
    out.body = std::string(text);
    return out;
  }
  std::string_view block = t.substr(3, close - 3);
  while (true) {
    size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view key = trim(line.substr(0, colon));
      // The split is at the first colon, so "description: a: b" keeps "a: b". Double quotes come
      // off before single ones.
      std::string_view value = strip_char(strip_char(trim(line.substr(colon + 1)), '"'), '\'');
      // An empty name keeps the default, and a repeated key takes the later value.
      if (key == "name" && !value.empty()) out.name = std::string(value);
      if (key == "description") out.description = std::string(value);
    }
    if (nl == std::string_view::npos) break;
    block.remove_prefix(nl + 1);
  }
  // Skips the newline and three dashes of the closing marker; the loop below drops any further
  // dashes.
  std::string_view rest = t.substr(close + 4);
  while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
  out.body = std::string(trim_start(rest));
  return out;
}

// A directory that can't be opened gives an empty list. A folder without a readable SKILL.md is
// skipped, and its separate error code keeps that from ending the scan.
std::vector<Skill> load_skills(const fs::path& dir) {
  std::vector<Skill> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    fs::path file = it->path() / "SKILL.md";
    std::error_code fe;
    if (!fs::is_regular_file(file, fe)) continue;
    std::string default_name = util::utf8_lossy(it->path().filename().string());
    auto text = util::read_utf8_file(file);
    if (!text) continue;
    FrontMatter fm = parse_frontmatter(*text, default_name);
    out.push_back({std::move(fm.name), std::move(fm.description), file});
  }
  // Directory order is unspecified, so sorting keeps the list in the prompt steady. Skills with
  // equal names stay in the order found.
  std::stable_sort(out.begin(), out.end(), [](const Skill& a, const Skill& b) { return a.name < b.name; });
  return out;
}

std::string skills_block(std::span<const Skill> skills) {
  if (skills.empty()) return {};
  std::string out =
      "Skills (procedures you can follow; call `read_skill` with the name to load one before using it):\n";
  for (const auto& s : skills) {
    out += "- ";
    out += s.name;
    if (!s.description.empty()) {
      out += ": ";
      out += s.description;
    }
    out += '\n';
  }
  return out;
}

// Matches the header's name, which may differ from the folder's. The first match decides, even
// when its file can't be read again.
std::optional<std::string> read_skill(const fs::path& dir, std::string_view name) {
  for (const auto& s : load_skills(dir)) {
    if (s.name != name) continue;
    auto text = util::read_utf8_file(s.path);
    if (!text) return std::nullopt;
    return parse_frontmatter(*text, name).body;
  }
  return std::nullopt;
}

}  // namespace korvelith_agent::skills
