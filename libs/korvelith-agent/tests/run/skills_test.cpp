/*
 * Follows skills from text to prompt: front matter is split from the body, folders holding a
 * SKILL.md are loaded and sorted, the list becomes a prompt block, and a body is fetched by name.
 * The loading checks share one temporary folder, which must be filled before the full load.
 */
#include "korvelith_agent/run/skills.hpp"

#include <gtest/gtest.h>
#include <korvelith_testing/testing.hpp>

using namespace korvelith_agent::skills;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

TEST(Skills, ReadsFrontMatter) {
  struct Case {
    const char* text;
    const char* name;
    const char* description;
    const char* body;
  } cases[] = {
      {"---\nname: weekly\ndescription: a: b: c\n---\nSteps", "weekly", "a: b: c", "Steps"},
      {"  ---\r\nname: \"quoted\"\r\n-----\n\n body", "quoted", "", "body"},
      {"---\nname: 'single'\n---\nx", "single", "", "x"},
      {"---\nname:\n---\nx", "dflt", "", "x"},
      {"---\nname: never closed\n", "dflt", "", "---\nname: never closed\n"},
      {"\n  plain text", "dflt", "", "\n  plain text"},
  };
  for (const auto& c : cases) {
    // Only the first colon splits a key from its value, so "a: b: c" stays whole. An empty name
    // takes the default, and a fence that is never closed leaves the entire text as the body.
    auto fm = parse_frontmatter(c.text, "dflt");
    EXPECT_EQ(fm.name, c.name) << c.text;
    EXPECT_EQ(fm.description, c.description) << c.text;
    EXPECT_EQ(fm.body, c.body) << c.text;
  }
}

TEST(Skills, DiscoversSortsAndLoads) {
  TempDir dir;
  EXPECT_TRUE(load_skills(dir / "missing").empty());
  write_file(dir / "b/SKILL.md", "---\nname: b\n---\nB body");
  write_file(dir / "B/SKILL.md", "---\nname: B\ndescription: upper\n---\nupper body");
  write_file(dir / "a/SKILL.md", "---\nname: a\n---\n");
  write_file(dir / "notes/SKILL.md", "  no front matter");
  write_file(dir / "t1/SKILL.md", "---\nname: tidy\n---\none");
  write_file(dir / "t2/SKILL.md", "---\nname: tidy\n---\ntwo");
  write_file(dir / "bad/SKILL.md", std::string("---\nname: bad\n---\n\xff"));
  write_file(dir / "loose.md", "x");
  std::filesystem::create_directories(dir / "empty");

  auto skills = load_skills(dir.path());
  std::vector<std::string> names;
  for (const auto& s : skills) names.push_back(s.name);
  // Capitals sort before small letters by byte value. The skill without front matter goes by its
  // folder's name, both skills named tidy stay, and the file with the stray 0xff byte is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "notes", "tidy", "tidy"}));
  EXPECT_EQ(skills_block(skills),
            "Skills (procedures you can follow; call `read_skill` with the name to load one before using it):\n"
            "- B: upper\n- a\n- b\n- notes\n- tidy\n- tidy\n");
  EXPECT_EQ(skills_block({}), "");

  EXPECT_EQ(read_skill(dir.path(), "notes"), "  no front matter");
  EXPECT_EQ(read_skill(dir.path(), "Tidy"), std::nullopt);
  auto tidy = read_skill(dir.path(), "tidy");
  ASSERT_TRUE(tidy);
  // Either body passes, since two folders share the name and a directory walk has no specified
  // order.
  EXPECT_TRUE(*tidy == "one" || *tidy == "two");
}
