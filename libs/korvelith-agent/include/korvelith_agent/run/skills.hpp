#pragma once

// Skills: procedures kept as `skills/<folder>/SKILL.md`, listed in the system prompt and
// loaded by the `read_skill` tool. Nothing is cached, so an edited skill shows in the
// next request.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_agent::skills {

struct Skill {
  std::string name;         // front matter's name, else the folder's name
  std::string description;  // empty when the front matter gives none
  std::filesystem::path path;  // the SKILL.md file
};

struct FrontMatter {
  std::string name;
  std::string description;
  std::string body;
};

// Every usable skill of the folder, sorted by name (byte order, stable). Never fails.
std::vector<Skill> load_skills(const std::filesystem::path& dir);

FrontMatter parse_frontmatter(std::string_view text, std::string_view default_name);

// The prompt's list of skills; empty for no skills.
std::string skills_block(std::span<const Skill> skills);

// The body of the first skill named exactly `name`.
std::optional<std::string> read_skill(const std::filesystem::path& dir, std::string_view name);

}  // namespace korvelith_agent::skills
