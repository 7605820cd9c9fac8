// Deleting models and the owner's files into a Trash of the test's own, through
// korvelithctl as the pages drive it: every run gets its own HOME and XDG_DATA_HOME, so
// nothing reaches the real Trash.

#include "korvelith_core/json.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/tiny_model.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using korvelith_core::json::Json;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

using Run = korvelith_testing::CommandRun;

// A home with its models folder and a Trash of its own.
struct Home {
  // Must stay the first member: the paths below are built from it in declaration order.
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path data = dir.path() / "home/.local/share";
  fs::path models = home / ".config/korvelith/models";
  // By the freedesktop.org convention the home Trash is $XDG_DATA_HOME/Trash, with the moved items
  // in files and their records in info. invoke passes data as that variable, so both must stay in
  // step.
  fs::path trash = data / "Trash";

  // Makes the models folder but no Trash, which therefore may not exist when a test looks into it.
  Home() { fs::create_directories(models); }

  Run invoke(const std::string& command, const Json& args) const {
    return korvelith_testing::run_program(
        korvelith_testing::korvelithctl_path(), {"invoke", command, args.dump()},
        {"HOME=" + home.string(), "XDG_DATA_HOME=" + data.string(), "DBUS_SESSION_BUS_ADDRESS=disabled:"});
  }

  std::set<std::string> trashed() const {
    std::set<std::string> names;
    std::error_code ec;
    // With the error code, a Trash that does not exist yet gives an empty set instead of an
    // exception. The listing is not recursive, so a folder moved whole counts as one name.
    for (const auto& e : fs::directory_iterator(trash / "files", ec)) names.insert(e.path().filename().string());
    return names;
  }

  // The record the owner's file manager restores from.
  std::string info(const std::string& name) const { return read_file(trash / "info" / (name + ".trashinfo")); }
};

void tiny(const fs::path& path, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  tiny_gguf::make_tiny_model(path, seed);
}

TEST(ModelDeletion, MovesTheRepositoryFolderAndItsEmptiedOwnerToTheTrash) {
  Home h;
  const fs::path repo = h.models / "tiny-owner/tiny-chat";
  tiny(repo / "tiny.gguf", 1);
  write_file(repo / "mmproj-tiny-f16.gguf", "projector");

  // A null root is accepted; other tests leave the key out or pass the models folder.
  auto r = h.invoke("llama_delete_model", {{"path", (repo / "tiny.gguf").string()}, {"root", nullptr}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  EXPECT_FALSE(fs::exists(h.models / "tiny-owner"));
  EXPECT_TRUE(fs::is_directory(h.models));
  // Two separate entries: the repository folder goes first, with both files inside, and then the
  // owner folder it left empty. The models folder above them stays.
  EXPECT_EQ(h.trashed(), (std::set<std::string>{"tiny-chat", "tiny-owner"}));
  EXPECT_TRUE(fs::exists(h.trash / "files/tiny-chat/tiny.gguf"));
  EXPECT_TRUE(fs::exists(h.trash / "files/tiny-chat/mmproj-tiny-f16.gguf"));
  const std::string info = h.info("tiny-chat");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
  // The convention percent-encodes Path, so this plain comparison relies on a temporary path
  // without characters that need it.
  EXPECT_NE(info.find("Path=" + repo.string()), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
}

TEST(ModelDeletion, LeavesWhatOtherModelsAndTheOwnerStillHave) {
  Home h;
  const fs::path repo = h.models / "o/n";
  tiny(repo / "x-00001-of-00002.gguf", 1);
  write_file(repo / "x-00002-of-00002.gguf.part", "partial");
  // This second model keeps the repository folder and the projector file in place, so the shards
  // of x have to move file by file.
  tiny(repo / "other.gguf", 2);
  write_file(repo / "mmproj-f16.gguf", "projector");
  const fs::path speech = h.models / "s/w";
  tiny(speech / "m.gguf", 3);
  // No GGUF file, but enough to keep the folder from being moved along with m.gguf, the one GGUF
  // model in it.
  write_file(speech / "ggml-base.bin", "speech model");

  auto r = h.invoke("llama_delete_model", {{"path", (repo / "x-00001-of-00002.gguf").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  r = h.invoke("llama_delete_model", {{"path", (speech / "m.gguf").string()}, {"root", h.models.string()}});
  ASSERT_EQ(r.status, 0) << r.err;

  // Naming the first shard also took the second, although that was still a .part file.
  EXPECT_EQ(h.trashed(), (std::set<std::string>{"x-00001-of-00002.gguf", "x-00002-of-00002.gguf.part", "m.gguf"}));
  EXPECT_TRUE(fs::exists(repo / "other.gguf"));
  EXPECT_TRUE(fs::exists(repo / "mmproj-f16.gguf"));
  EXPECT_TRUE(fs::exists(speech / "ggml-base.bin"));
  EXPECT_NE(h.info("m.gguf").find("Path=" + (speech / "m.gguf").string()), std::string::npos);
}

TEST(ModelDeletion, RefusesWhatIsNoModelOfTheModelsFolder) {
  Home h;
  // A real model in the right folder: the upper-case extension alone gets it refused.
  tiny(h.models / "o/n/upper.GGUF", 1);
  // Also a real model, but it lies beside the home folder, outside the models directory.
  tiny(h.dir.path() / "granted/m.gguf", 1);
  struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {h.models / "o/n/upper.GGUF", "io: not a gguf file: " + (h.models / "o/n/upper.GGUF").string()},
      {h.dir.path() / "granted/m.gguf", "io: refusing to delete a model outside the models directory: " +
                                            (h.dir.path() / "granted/m.gguf").string()},
      {h.models / "o/n/gone.gguf",
       "io: canonicalize " + (h.models / "o/n/gone.gguf").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = h.invoke("llama_delete_model", {{"path", c.path.string()}});
    EXPECT_EQ(r.status, 1) << c.path;
    // The whole error output must match, so nothing else may be printed there on a refusal.
    EXPECT_EQ(r.err, c.error + "\n");
  }
  EXPECT_TRUE(fs::exists(h.models / "o/n/upper.GGUF"));
  EXPECT_TRUE(fs::exists(h.dir.path() / "granted/m.gguf"));
  EXPECT_TRUE(h.trashed().empty());
}

// A folder in the Trash where a file must go: the move of that one file fails, also as
// root, while every move before it has happened.
void block_in_trash(const Home& h, const std::string& name) { write_file(h.trash / "files" / name / "in-the-way", "x"); }

TEST(ModelDeletion, ASecondaryShardThatCannotBeTrashedIsNamed) {
  Home h;
  const fs::path repo = h.models / "o/n";
  tiny(repo / "x-00001-of-00002.gguf", 1);
  write_file(repo / "x-00002-of-00002.gguf", "second shard");
  // Without another model the repository folder could go as a whole, as in the first deletion
  // test, and the blocked shard name would not be met.
  tiny(repo / "other.gguf", 2);
  block_in_trash(h, "x-00002-of-00002.gguf");

  auto r = h.invoke("llama_delete_model", {{"path", (repo / "x-00001-of-00002.gguf").string()}});
  EXPECT_EQ(r.status, 1);
  // After the log line of the failed move, the reply.
  EXPECT_NE(r.err.find("\nio: trash: " + (repo / "x-00002-of-00002.gguf").string() + ": "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(repo / "x-00001-of-00002.gguf")) << "the model file went first";
  // The first move is not undone when the second fails: the set ends up split, with one shard in
  // the Trash and one still in the folder.
  EXPECT_TRUE(fs::exists(h.trash / "files/x-00001-of-00002.gguf"));
  EXPECT_TRUE(fs::exists(repo / "x-00002-of-00002.gguf"));
  EXPECT_TRUE(fs::exists(repo / "other.gguf"));
}

TEST(TrashCommands, AMoveThatFailsMidwayNamesItsPathAndLeavesTheRest) {
  Home h;
  const auto a = write_file(h.models / "a.txt", "a");
  const auto b = write_file(h.models / "b.txt", "b");
  const auto c = write_file(h.models / "c.txt", "c");
  block_in_trash(h, "b.txt");

  auto r = h.invoke("move_to_trash_many", {{"paths", {a.string(), b.string(), c.string()}}});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 matches only at the start, so the error must open with the path that
  // failed.
  EXPECT_EQ(r.err.rfind(b.string() + ": ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(h.trash / "files/a.txt"));
  EXPECT_TRUE(fs::exists(b));
  // c.txt shows that the command stops at the first failure: a.txt is moved, b.txt fails, and
  // c.txt, which nothing blocks, stays.
  EXPECT_TRUE(fs::exists(c));
}

TEST(TrashCommands, MoveOnlyWhatTheGrantsAllow) {
  Home h;
  // No grant is written in this home, so files in the models folder may be moved without one.
  const auto a = write_file(h.models / "a.txt", "a");
  const auto b = write_file(h.models / "b.txt", "b");
  const auto outside = write_file(h.dir.path() / "elsewhere/c.txt", "c");

  // One refused path among several: none of them moves, and the refusal names it as given.
  auto r = h.invoke("move_to_trash_many", {{"paths", {a.string(), outside.string(), b.string()}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(outside.string() + ": ", 0), 0u) << r.err;
  // a.txt comes before the refused path in the list, so its staying shows that the paths are
  // checked before the first move. This differs from a move that fails midway, where earlier files
  // are already gone.
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));

  r = h.invoke("move_to_trash", {{"path", outside.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::exists(outside));

  // The same two files go through once the refused path is left out, so that path alone held them
  // back.
  r = h.invoke("move_to_trash_many", {{"paths", {a.string(), b.string()}}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h.trashed(), (std::set<std::string>{"a.txt", "b.txt"}));
  // Now empty, the models folder still stays.
  EXPECT_TRUE(fs::is_directory(h.models));
}

}  // namespace
