/*
 * Pins the asset helpers and the command errors to exact values, so that a change in what the page
 * receives shows up here. Sniffing and hex encoding are called directly on bytes held in memory.
 * Records and errors go through to_reply and reply_body, and the resulting JSON text is compared
 * whole. Error texts are also read straight from message(). The tests share no state and can run
 * in any order.
 */
#include "korvelith_lib/workspace/assets.hpp"

#include "korvelith_lib/ipc/reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace assets = korvelith_lib::assets;
using namespace std::string_literals;

TEST(SniffMediaType, ContentFirstThenExtension) {
  const std::string png = "\x89PNG\r\n\x1a\n"s;
  // The s suffix keeps the NUL bytes: read as a C string, this would end after RIFF and the 0x10
  // byte.
  const std::string webp = "RIFF\x10\0\0\0WEBPVP8 "s;
  struct Case {
    std::string content;
    const char* path;
    const char* want;
  };
  // The cut contents end one byte short of a signature: 7 of PNG's 8 bytes, 2 of JPEG's 3, 11 of
  // the 12 that reach the end of WEBP. The extension then decides, so FF D8 with a.gif is
  // image/gif.
  const Case cases[] = {
      {"", "", "application/octet-stream"},
      {png, "", "image/png"},
      {png, "photo.jpg", "image/png"},
      {png.substr(0, 7), "", "application/octet-stream"},
      {"\xFF\xD8"s, "", "application/octet-stream"},
      {"\xFF\xD8"s, "a.gif", "image/gif"},
      {"\xFF\xD8\xFF"s, "", "image/jpeg"},
      {"GIF87a", "", "image/gif"},
      {"GIF89a...", "x.bin", "image/gif"},
      {"GIF88a", "", "application/octet-stream"},
      {webp, "", "image/webp"},
      {webp.substr(0, 11), "", "application/octet-stream"},
      {webp.substr(0, 11), "/d/x.webp", "image/webp"},
      {"RIFF\0\0\0\0WAVE"s, "", "application/octet-stream"},
      {"text", "/d/IMAGE.PNG", "image/png"},
      {"text", "a.JpEg", "image/jpeg"},
      {"text", "a.jpg", "image/jpeg"},
      {"text", "shot.png.txt", "application/octet-stream"},
      {"text", ".png", "application/octet-stream"},
      {"text", "dir.png/file", "application/octet-stream"},
      {"text", "/d/x.webp/", "image/webp"},
      {"text", "noext", "application/octet-stream"},
      {"BM\x36\x00"s, "bitmap.bmp", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assets::sniff_media_type(c.content, c.path), c.want) << "path " << c.path << ", "
                                                                     << c.content.size() << " bytes";
  }
}

TEST(HexEncode, TwoLowercaseDigitsPerByte) {
  // The first byte is NUL, so without the s suffix the argument would be empty. 0x0f checks the
  // leading zero; 0xa0 and 0xff are negative where char is signed.
  EXPECT_EQ(assets::hex_encode("\x00\x0f\xa0\xff"s), "000fa0ff");
  EXPECT_EQ(assets::hex_encode(""), "");
}

TEST(AssetReplies, RecordsKeepFieldOrderAndErrorsTheirTexts) {
  using korvelith_lib::ipc::reply_body;
  using korvelith_lib::ipc::to_reply;
  // Compared as text, because looking fields up in parsed JSON would not prove their order.
  EXPECT_EQ(reply_body(to_reply(assets::FileBase64{"image/png", "iVBO", 3})),
            R"({"media_type":"image/png","data_base64":"iVBO","size":3})");
  EXPECT_EQ(reply_body(to_reply(assets::SavedAsset{"ab.png", "image/png", 3})),
            R"({"file_name":"ab.png","media_type":"image/png","size":3})");

  EXPECT_EQ(assets::Error::too_large(20971521, 20971520).message(),
            "file too large: 20971521 bytes (max 20971520)");
  EXPECT_EQ(assets::Error::io("not a regular file").message(), "io: not a regular file");
  EXPECT_EQ(assets::Error::invalid_base64().message(), "invalid base64");
  EXPECT_EQ(assets::Error::access("path is not inside a folder you have opened in Korvelith").message(),
            "path is not inside a folder you have opened in Korvelith");
  using Result = std::expected<assets::SavedAsset, assets::Error>;
  // An error becomes a bare JSON string, quotes included, not an object.
  EXPECT_EQ(reply_body(to_reply(Result(std::unexpected(assets::Error::invalid_base64())))),
            R"("invalid base64")");
}

}  // namespace

#include "korvelith_lib/workspace/bash.hpp"
#include "korvelith_lib/workspace/extract.hpp"
#include "korvelith_lib/workspace/workspace.hpp"

namespace {

TEST(CommandErrors, ReachThePageAsTheirDisplayTexts) {
  using korvelith_lib::ipc::reply_body;
  using korvelith_lib::ipc::to_reply;
  namespace bash = korvelith_lib::bash;
  const std::string grant = "path is not inside a folder you have opened in Korvelith";
  EXPECT_EQ(bash::Error::command_too_large().message(), "command too large");
  EXPECT_EQ(bash::Error::cwd_outside_roots(grant).message(),
            "cwd is not inside a folder you have opened in Korvelith: " + grant);
  EXPECT_EQ(bash::Error::tool("command timed out").message(), "command timed out");
  EXPECT_EQ(korvelith_lib::workspace::Error::access(grant).message(), grant);
  EXPECT_EQ(korvelith_lib::extract::Error::extract("unsupported file type").message(), "unsupported file type");
  using Result = std::expected<int, korvelith_lib::workspace::Error>;
  // No int is produced here: the error's form does not depend on the value type.
  EXPECT_EQ(reply_body(to_reply(Result(std::unexpected(korvelith_lib::workspace::Error::access(grant))))),
            "\"" + grant + "\"");
}

}  // namespace
