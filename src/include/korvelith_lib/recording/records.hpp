#pragma once

// The records of a meeting recording's session folder: the session record `meta.json`
// with its status, the edits the library may apply to it, the transcript file and the
// recording events' payloads. Each JSON form keeps its members in the written order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvelith_core/decode.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_speech/transcript.hpp"

namespace korvelith_lib::recording {

using korvelith_core::json::OrderedJson;

// Where a session is in its life. JSON: an object tagged by `kind`.
struct RecordingStatus {
  struct Recording {
    bool operator==(const Recording&) const = default;
  };
  struct Transcribing {
    float progress = 0.0f;  // the fraction done, 0 to 1
    bool operator==(const Transcribing&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
  };
  using Variant = std::variant<Recording, Transcribing, Done, Failed>;
  Variant value;

  static RecordingStatus recording() { return {Recording{}}; }
  static RecordingStatus transcribing(float progress) { return {Transcribing{progress}}; }
  static RecordingStatus done() { return {Done{}}; }
  static RecordingStatus failed(std::string error) { return {Failed{std::move(error)}}; }

  bool is_recording() const { return std::holds_alternative<Recording>(value); }
  bool is_transcribing() const { return std::holds_alternative<Transcribing>(value); }
  bool operator==(const RecordingStatus&) const = default;

  OrderedJson to_json() const;
};

// The session record. Optional members marked "null" below are always written (null
// when absent); the others are left out when absent.
struct RecordingMeta {
  std::string id;  // the session folder's name
  std::optional<std::string> label;  // null when absent
  std::optional<std::string> title;
  std::int64_t started_at_ms = 0;  // wall clock, ms since the epoch
  std::int64_t duration_ms = 0;    // of the committed audio; 0 while recording
  RecordingStatus status;
  std::string audio_path;
  std::string whisper_transcript_path;
  std::optional<std::string> summary_path;
  std::optional<std::string> calendar_event_id;
  std::optional<std::string> calendar_account_id;
  bool operator==(const RecordingMeta&) const = default;

  OrderedJson to_json() const;
  // `meta.json`'s bytes: two-space indent, no line break at the end.
  std::string to_file_text() const;
  // One record from the whole text; a missing or repeated key, a wrong type, an unknown
  // status or anything after the value refuses it. The reader's message on failure.
  static std::expected<RecordingMeta, std::string> parse(std::string_view text);
};

// A calendar event a recording belongs to, as the library sends it.
struct EventLink {
  std::string account_id;
  std::string event_id;
};

// One change the library applies to a record. JSON: an object tagged by `field`.
struct MetaEdit {
  struct Title {
    std::optional<std::string> value;
  };
  struct Label {
    std::optional<std::string> value;
  };
  struct Event {
    std::optional<EventLink> link;
  };
  using Variant = std::variant<Title, Label, Event>;
  Variant value;

  // A list of edits from JSON text; one bad edit refuses the whole list.
  static std::expected<std::vector<MetaEdit>, std::string> parse_list(std::string_view text);
};

// One line of the merged transcript of a recording's tracks.
struct TranscriptLine {
  std::int64_t start_ms = 0;  // from the start of the recording
  std::int64_t end_ms = 0;
  std::string text;
  std::string source;  // "mic" or "system"; other texts are kept as read
  std::optional<std::vector<korvelith_speech::transcript::TranscriptToken>> tokens;
  bool operator==(const TranscriptLine&) const = default;

  OrderedJson to_json() const;
};

// `whisper_transcript.json`.
struct TranscriptFile {
  std::vector<TranscriptLine> segments;
  bool operator==(const TranscriptFile&) const = default;

  OrderedJson to_json() const;
  std::string to_file_text() const;
  static std::expected<TranscriptFile, std::string> parse(std::string_view text);
};

// The payload of `recording:started`, `:stopped`, `:progress` and `:auto-stopped`.
struct ProgressPayload {
  std::string id;
  RecordingStatus status;
  OrderedJson to_json() const;
};

// The payload of `recording:warn`; `id` is written as null when the warning belongs to
// no session.
struct RecordingWarn {
  std::optional<std::string> id;
  std::string kind;  // "system_audio_unavailable", "system_audio_stream_failed", "mic_stream_failed"
  std::string message;
  OrderedJson to_json() const;
};

}  // namespace korvelith_lib::recording

namespace korvelith_core::decode {

template <>
struct Record<korvelith_lib::recording::RecordingStatus::Recording> {
  static constexpr std::string_view expecting = "struct variant RecordingStatus::Recording";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<korvelith_lib::recording::RecordingStatus::Transcribing> {
  static constexpr std::string_view expecting = "struct variant RecordingStatus::Transcribing";
  static constexpr auto fields =
      std::tuple{required("progress", &korvelith_lib::recording::RecordingStatus::Transcribing::progress)};
};
template <>
struct Record<korvelith_lib::recording::RecordingStatus::Done> {
  static constexpr std::string_view expecting = "struct variant RecordingStatus::Done";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<korvelith_lib::recording::RecordingStatus::Failed> {
  static constexpr std::string_view expecting = "struct variant RecordingStatus::Failed";
  static constexpr auto fields =
      std::tuple{required("error", &korvelith_lib::recording::RecordingStatus::Failed::error)};
};
template <>
struct Tagged<korvelith_lib::recording::RecordingStatus::Variant> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum RecordingStatus";
  static constexpr std::array<std::string_view, 4> tokens{"recording", "transcribing", "done", "failed"};
};
template <>
struct Kind<korvelith_lib::recording::RecordingStatus> {
  static bool read(Reader& r, korvelith_lib::recording::RecordingStatus& out) {
    return Kind<korvelith_lib::recording::RecordingStatus::Variant>::read(r, out.value);
  }
};

template <>
struct Record<korvelith_lib::recording::RecordingMeta> {
  using M = korvelith_lib::recording::RecordingMeta;
  static constexpr std::string_view expecting = "struct RecordingMeta";
  static constexpr auto fields = std::tuple{
      required("id", &M::id),
      field("label", &M::label),
      field("title", &M::title),
      required("started_at_ms", &M::started_at_ms),
      required("duration_ms", &M::duration_ms),
      required("status", &M::status),
      required("audio_path", &M::audio_path),
      required("whisper_transcript_path", &M::whisper_transcript_path),
      field("summary_path", &M::summary_path),
      field("calendar_event_id", &M::calendar_event_id),
      field("calendar_account_id", &M::calendar_account_id)};
};

template <>
struct Record<korvelith_lib::recording::EventLink> {
  static constexpr std::string_view expecting = "struct EventLink";
  static constexpr auto fields = std::tuple{required("account_id", &korvelith_lib::recording::EventLink::account_id),
                                            required("event_id", &korvelith_lib::recording::EventLink::event_id)};
};
template <>
struct Record<korvelith_lib::recording::MetaEdit::Title> {
  static constexpr std::string_view expecting = "struct variant MetaEdit::Title";
  static constexpr auto fields = std::tuple{field("value", &korvelith_lib::recording::MetaEdit::Title::value)};
};
template <>
struct Record<korvelith_lib::recording::MetaEdit::Label> {
  static constexpr std::string_view expecting = "struct variant MetaEdit::Label";
  static constexpr auto fields = std::tuple{field("value", &korvelith_lib::recording::MetaEdit::Label::value)};
};
template <>
struct Record<korvelith_lib::recording::MetaEdit::Event> {
  static constexpr std::string_view expecting = "struct variant MetaEdit::Event";
  static constexpr auto fields = std::tuple{field("link", &korvelith_lib::recording::MetaEdit::Event::link)};
};
template <>
struct Tagged<korvelith_lib::recording::MetaEdit::Variant> {
  static constexpr std::string_view tag = "field";
  static constexpr std::string_view expecting = "internally tagged enum MetaEdit";
  static constexpr std::array<std::string_view, 3> tokens{"title", "label", "event"};
};
template <>
struct Kind<korvelith_lib::recording::MetaEdit> {
  static bool read(Reader& r, korvelith_lib::recording::MetaEdit& out) {
    return Kind<korvelith_lib::recording::MetaEdit::Variant>::read(r, out.value);
  }
};

template <>
struct Record<korvelith_lib::recording::TranscriptLine> {
  using L = korvelith_lib::recording::TranscriptLine;
  static constexpr std::string_view expecting = "struct TranscriptLine";
  static constexpr auto fields = std::tuple{required("start_ms", &L::start_ms), required("end_ms", &L::end_ms),
                                            required("text", &L::text), required("source", &L::source),
                                            field("tokens", &L::tokens)};
};
template <>
struct Record<korvelith_lib::recording::TranscriptFile> {
  static constexpr std::string_view expecting = "struct TranscriptFile";
  static constexpr auto fields =
      std::tuple{required("segments", &korvelith_lib::recording::TranscriptFile::segments)};
};

}  // namespace korvelith_core::decode
