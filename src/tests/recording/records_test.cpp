/*
 * Checks the JSON forms of the recording records: how a record, a status, a transcript file and a
 * list of edits are read, refused and written back. One helper wraps a status fragment in an
 * otherwise valid record, and another lists a text's top-level keys in file order, so that most
 * cases need only a short fragment. The tests work on strings in memory, so a failure points at
 * parsing, writing or edit logic and not at storage. The last test also applies parsed edits to a
 * record, because reading a list and applying it are separate stages with separate refusals.
 */
#include "korvelith_lib/recording/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "korvelith_core/json.hpp"
#include "korvelith_lib/recording/store.hpp"

namespace rec = korvelith_lib::recording;
using korvelith_core::json::Json;

namespace {

// Both fragments go in unescaped, so a case can plant a repeated key or a wrong type. `status`
// must be a whole JSON value. `extra` follows the last member and has to bring its own leading
// comma, as in `,"title":7`.
std::string meta_text(std::string_view status, std::string_view extra = "") {
  return std::string(R"({"id":"r1","label":null,"started_at_ms":5,"duration_ms":0,"status":)") +
         std::string(status) + R"(,"audio_path":"/a.wav","whisper_transcript_path":"/t.json")" +
         std::string(extra) + "}";
}

// Uses the ordered JSON type because the caller compares the order of the keys as well as their
// names. Keys nested inside `status` are not listed.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  auto parsed = korvelith_core::json::OrderedJson::parse(text);
  for (auto& [k, _] : parsed.items()) keys.push_back(k);
  return keys;
}

// Each fragment is read as part of a full record. A row without an expected status must make the
// whole record unreadable: a bad status is never replaced by a default.
TEST(RecordingRecords, StatusesReadAsTheirKindAndRefuseWhatIsNotOne) {
  struct Case {
    std::string status;
    std::optional<rec::RecordingStatus> expect;  // none: unreadable
  };
  // The kind decides which members are required: `progress` for transcribing, `error` for failed.
  // A member of another kind is ignored, so done with progress 0.5 equals plain done. The integer
  // 1 is accepted as 1.0, and a repeated `kind` is refused even when both values agree.
  const Case cases[] = {
      {R"({"kind":"transcribing","progress":1})", rec::RecordingStatus::transcribing(1.0f)},
      {R"({"kind":"transcribing","progress":0.25})", rec::RecordingStatus::transcribing(0.25f)},
      {R"({"kind":"transcribing"})", std::nullopt},
      {R"({"kind":"done","progress":0.5})", rec::RecordingStatus::done()},
      {R"({"kind":"recording"})", rec::RecordingStatus::recording()},
      {R"({"kind":"failed","error":"disk full"})", rec::RecordingStatus::failed("disk full")},
      {R"({"kind":"failed"})", std::nullopt},
      {R"({"kind":"paused"})", std::nullopt},
      {R"({"progress":0.5})", std::nullopt},
      {R"({"kind":"done","kind":"done"})", std::nullopt},
      {R"({"kind":"transcribing","progress":"half"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto meta = rec::RecordingMeta::parse(meta_text(c.status));
    if (!c.expect) {
      EXPECT_FALSE(meta) << c.status;
      continue;
    }
    // This check is fatal because the next line dereferences the result. `error()` is evaluated
    // only on failure, since gtest skips the streamed message otherwise.
    ASSERT_TRUE(meta) << c.status << ": " << meta.error();
    EXPECT_EQ(meta->status, *c.expect) << c.status;
  }
}

TEST(RecordingRecords, RecordsKeepTheirKeysAndRefuseBrokenFiles) {
  // Every optional member absent: exactly seven keys, in order, label written as null.
  auto bare = rec::RecordingMeta::parse(meta_text(R"({"kind":"recording"})"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->label);
  EXPECT_FALSE(bare->title);
  // Comparing the whole ordered list catches an optional key that slipped in as well as a changed
  // order.
  EXPECT_EQ(keys_of(bare->to_file_text()),
            (std::vector<std::string>{"id", "label", "started_at_ms", "duration_ms", "status", "audio_path",
                                      "whisper_transcript_path"}));
  EXPECT_TRUE(Json::parse(bare->to_file_text())["label"].is_null());

  // Unknown members are read past and dropped on the next write.
  auto extra = rec::RecordingMeta::parse(meta_text(R"({"kind":"done","x":1})", R"(,"future":{"a":[1]})"));
  ASSERT_TRUE(extra) << extra.error();
  // The unknown members sit at two depths, `future` in the record and `x` in its status, and
  // neither may survive the rewrite.
  EXPECT_EQ(extra->to_file_text().find("future"), std::string::npos);
  EXPECT_EQ(extra->to_file_text().find("\"x\""), std::string::npos);

  // A missing required key, a repeated key, a wrong type, or anything after the value.
  for (std::string bad : {std::string(R"({"id":"r1","label":null})"),
                          meta_text(R"({"kind":"done"})", R"(,"id":"r2")"),
                          meta_text(R"({"kind":"done"})", R"(,"title":7)"),
                          meta_text(R"({"kind":"done"})") + " x", std::string("")}) {
    EXPECT_FALSE(rec::RecordingMeta::parse(bad)) << bad;
  }
  // White space is the one thing allowed after the value; the same record followed by ` x` was
  // refused above.
  EXPECT_TRUE(rec::RecordingMeta::parse(meta_text(R"({"kind":"done"})") + " \n\t"));

  // A progress reads back to the very same float.
  for (float p : {0.1f, 0.3f, 1.0f / 3.0f, 0.999999f}) {
    auto meta = *bare;
    meta.status = rec::RecordingStatus::transcribing(p);
    auto back = rec::RecordingMeta::parse(meta.to_file_text());
    ASSERT_TRUE(back);
    // Exact equality is meant here. Values such as 0.1f and 1/3 have no exact binary form, so the
    // writer must print enough digits to get the same float back. `std::get` throws if the status
    // returns as another kind, which fails the test too.
    EXPECT_EQ(std::get<rec::RecordingStatus::Transcribing>(back->status.value).progress, p);
  }
}

// Fixes the stored text itself: two-space indentation, member order, and no line at all for the
// absent `summary_path`. A change to the writer's layout fails here even if the result would still
// parse to an equal record.
TEST(RecordingRecords, MetaJsonMatchesTheStoredFormByteForByte) {
  rec::RecordingMeta meta{.id = "5f0c7a52-6b1e-4c3a-9d2f-0e8b7a6c5d4e",
                          .label = "Weekly sync",
                          .title = "Planning",
                          .started_at_ms = 1766822400000,
                          .duration_ms = 61500,
                          .status = rec::RecordingStatus::failed("no speech-to-text model"),
                          .audio_path = "/home/o/.config/korvelith/recordings/r/audio.wav",
                          .whisper_transcript_path = "/home/o/.config/korvelith/recordings/r/whisper_transcript.json",
                          .summary_path = std::nullopt,
                          .calendar_event_id = "evt-1",
                          .calendar_account_id = "owner@example.com"};
  const std::string golden = R"({
  "id": "5f0c7a52-6b1e-4c3a-9d2f-0e8b7a6c5d4e",
  "label": "Weekly sync",
  "title": "Planning",
  "started_at_ms": 1766822400000,
  "duration_ms": 61500,
  "status": {
    "kind": "failed",
    "error": "no speech-to-text model"
  },
  "audio_path": "/home/o/.config/korvelith/recordings/r/audio.wav",
  "whisper_transcript_path": "/home/o/.config/korvelith/recordings/r/whisper_transcript.json",
  "calendar_event_id": "evt-1",
  "calendar_account_id": "owner@example.com"
})";
  EXPECT_EQ(meta.to_file_text(), golden);
  // Reading the fixed text checks the parser on its own. A round trip alone would miss a mistake
  // that the writer and the reader share.
  auto back = rec::RecordingMeta::parse(golden);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, meta);
  // Listings and events carry the same members compactly.
  EXPECT_EQ(korvelith_core::json::dump(rec::ProgressPayload{meta.id, meta.status}.to_json()),
            R"({"id":"5f0c7a52-6b1e-4c3a-9d2f-0e8b7a6c5d4e","status":{"kind":"failed","error":"no speech-to-text model"}})");
  // A warning without an id keeps the key and writes null, unlike the optional members of a record
  // such as `title`, which disappear.
  EXPECT_EQ(korvelith_core::json::dump(rec::RecordingWarn{std::nullopt, "mic_stream_failed", "gone"}.to_json()),
            R"({"id":null,"kind":"mic_stream_failed","message":"gone"})");
}

// The three segments cover a missing `tokens`, an explicit null and a filled list; the first two
// both read as no tokens. Unknown members are planted at every level, `other` in the file, `extra`
// in a segment and `p` in a token, and the dumps below show the last two dropped.
TEST(RecordingRecords, TranscriptLinesWriteTokensOnlyWhenThereAreAny) {
  auto file = rec::TranscriptFile::parse(R"({"segments":[
      {"start_ms":0,"end_ms":900,"text":" Hello","source":"mic"},
      {"start_ms":500,"end_ms":1200,"text":" there","source":"system","tokens":null},
      {"start_ms":1300,"end_ms":2000,"text":" you","source":"speaker","extra":1,
       "tokens":[{"text":"you","start_ms":1300,"end_ms":2000,"p":0.9}]}],"other":true})");
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->segments.size(), 3u);
  EXPECT_FALSE(file->segments[0].tokens);
  EXPECT_FALSE(file->segments[1].tokens);
  // The source is kept as the text it was, so "speaker" comes through unchanged beside "mic" and
  // "system".
  EXPECT_EQ(file->segments[2].source, "speaker");
  EXPECT_EQ(korvelith_core::json::dump(file->segments[0].to_json()),
            R"({"start_ms":0,"end_ms":900,"text":" Hello","source":"mic"})");
  EXPECT_EQ(korvelith_core::json::dump(file->segments[2].to_json()),
            R"({"start_ms":1300,"end_ms":2000,"text":" you","source":"speaker","tokens":[{"text":"you","start_ms":1300,"end_ms":2000}]})");
  // The key is written even when there are no segments. The reader needs it: `{}` is refused
  // below.
  EXPECT_EQ(rec::TranscriptFile{}.to_file_text(), "{\n  \"segments\": []\n}");
  // A segment without its `source` refuses the whole file; the segment is not skipped.
  EXPECT_FALSE(rec::TranscriptFile::parse(R"({"segments":[{"start_ms":0,"end_ms":1,"text":"a"}]})"));
  EXPECT_FALSE(rec::TranscriptFile::parse(R"({})"));
}

// `parse_list` judges the shape of the JSON and `apply_edits` judges the values. The errors in the
// table come from the second stage, so every list in it has to parse.
TEST(RecordingRecords, EditsApplyInOrderAndOneBadEditRefusesThemAll) {
  auto base = *rec::RecordingMeta::parse(meta_text(R"({"kind":"done"})", R"(,"title":"Old")"));
  struct Case {
    std::string edits;
    std::string error = {};  // empty: applies
    std::optional<std::string> title = std::nullopt, label = std::nullopt, account = std::nullopt,
                               event = std::nullopt;
  };
  const std::string k500(500, 'k'), k501(501, 'k');
  // Names are trimmed, and a blank one becomes absent, so a title of three spaces clears "Old". An
  // edit without a value clears too, and a later edit of the same field wins. Link members are
  // trimmed before they are measured: 500 letters and a space pass, 501 letters fail. A link whose
  // event is blank after trimming is refused.
  const Case cases[] = {
      {R"([{"field":"label","value":"  standup \n"},{"field":"title","value":"   "}])", "", std::nullopt, "standup"},
      {R"([{"field":"title"},{"field":"title","value":"New"}])", "", "New"},
      {R"([{"field":"event","link":{"account_id":" a@x ","event_id":"e1","x":0}}])", "", "Old", std::nullopt, "a@x",
       "e1"},
      {R"([{"field":"event","link":{"account_id":")" + k500 + R"( ","event_id":"e"}}])", "", "Old", std::nullopt, k500,
       "e"},
      {R"([{"field":"event","link":{"account_id":")" + k501 + R"(","event_id":"e"}}])", "event link is too long"},
      {R"([{"field":"title","value":"X"},{"field":"event","link":{"account_id":"a","event_id":"  "}}])",
       "an event link needs an account and an event"},
      {R"([{"field":"label","value":")" + std::string(501, 'x') + R"("}])", "names are limited to 500 characters"},
      {R"([{"field":"event"}])", "", "Old"},
  };
  for (const auto& c : cases) {
    auto edits = rec::MetaEdit::parse_list(c.edits);
    ASSERT_TRUE(edits) << c.edits << ": " << edits.error();
    auto meta = base;
    // The base record has no link, so both fields are filled first. Otherwise an event edit that
    // failed to clear them would go unnoticed.
    meta.calendar_account_id = "before";
    meta.calendar_event_id = "before";
    auto applied = rec::apply_edits(meta, *edits);
    if (!c.error.empty()) {
      ASSERT_FALSE(applied) << c.edits;
      EXPECT_EQ(applied.error(), c.error);
      continue;
    }
    ASSERT_TRUE(applied) << c.edits << ": " << applied.error();
    // Checked on every applied row, so a row that edits only the link must still show the title
    // "Old".
    EXPECT_EQ(meta.title, c.title) << c.edits;
    EXPECT_EQ(meta.label, c.label) << c.edits;
    if (c.account) {
      EXPECT_EQ(meta.calendar_account_id, c.account);
      EXPECT_EQ(meta.calendar_event_id, c.event);
    } else if (c.edits.find("event") != std::string::npos) {
      // Reached by the event edit that carries no link. Rows that edit only names do not contain
      // "event" in their text and pass both branches by.
      EXPECT_FALSE(meta.calendar_account_id);
      EXPECT_FALSE(meta.calendar_event_id);
    }
  }
  // An unknown field, a repeated member or a link without one of its members refuses
  // the whole list before anything is applied.
  for (std::string bad : {R"([{"field":"colour","value":"red"}])", R"([{"field":"title","value":"a","value":"b"}])",
                          R"([{"field":"event","link":{"account_id":"a"}}])", R"([{"value":"a"}])"}) {
    EXPECT_FALSE(rec::MetaEdit::parse_list(bad)) << bad;
  }
}

}  // namespace
