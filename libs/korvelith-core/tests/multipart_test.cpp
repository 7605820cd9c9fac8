#include "korvelith_core/multipart.hpp"

#include <gtest/gtest.h>

using korvelith_core::http::MultipartForm;

TEST(MultipartForm, PartsInOrderBehindTheBoundary) {
  MultipartForm form;
  ASSERT_TRUE(form.file("file", "a b.wav", "audio/wav", std::string("RIFF\0\r\n", 7)));
  ASSERT_TRUE(form.text("language", "auto"));
  const std::string body = form.body();
  const std::string b = form.boundary();
  EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=" + b);
  EXPECT_EQ(body, "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.wav\"\r\n" +
                      "Content-Type: audio/wav\r\n\r\n" + std::string("RIFF\0\r\n", 7) + "\r\n--" + b +
                      "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nauto\r\n--" + b + "--\r\n");
  EXPECT_NE(MultipartForm().boundary(), b);
}

TEST(MultipartForm, RefusesHeaderBreakingNamesAndBadTypes) {
  struct Case {
    const char *name, *file_name, *type, *error;
  };
  const Case cases[] = {
      {"fi\"le", "a.wav", "audio/wav", "invalid field name"},
      {"file\r\nX-Evil: 1", "a.wav", "audio/wav", "invalid field name"},
      {"file", "a\".wav", "audio/wav", "invalid file name"},
      {"file", "a\n.wav", "audio/wav", "invalid file name"},
      {"file", "a.wav", "audio", "invalid content type"},
      {"file", "a.wav", "audio/wav\r\nX: y", "invalid content type"},
      {"file", "a.wav", "audio/", "invalid content type"},
  };
  for (const auto& c : cases) {
    MultipartForm form;
    auto r = form.file(c.name, c.file_name, c.type, "x");
    ASSERT_FALSE(r) << c.name << " " << c.file_name << " " << c.type;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  MultipartForm form;
  EXPECT_FALSE(form.text("a\rb", "v"));
  EXPECT_TRUE(form.text("ok", "values may hold \"quotes\"\r\nand lines"));
}

TEST(MultipartForm, ABoundaryInsideAPartIsReplaced) {
  MultipartForm form;
  const std::string first = form.boundary();
  ASSERT_TRUE(form.text("f", "--" + first));
  const std::string body = form.body();
  EXPECT_NE(form.boundary(), first);
  EXPECT_EQ(body.find("--" + form.boundary()), 0u);
}
