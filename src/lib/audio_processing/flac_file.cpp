/*
 * Turns interleaved 16-bit samples into a FLAC file in memory and back. Encoding runs libFLAC over
 * callbacks that write to a byte vector, reduces the metadata to one block, then decodes the
 * finished bytes and compares them with the input before handing them out. That check and the
 * public decoder share one path: a stream is opened up to the end of its metadata, then run, with
 * each frame passed to a function the caller supplied. Errors are strings whose prefix names the
 * stage that failed.
 */
#include "korvelith_lib/audio_processing/flac_file.hpp"

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

namespace korvelith_lib::flac_file {

namespace {

constexpr std::uint32_t kSampleRate = 16000;
constexpr std::uint32_t kBitsPerSample = 16;
constexpr std::uint32_t kBlockSize = 4096;
constexpr const char* kChanged = "flac round trip changed the audio";

// ---- encoding into memory ----

// The encoder writes forward and, when it finishes, seeks back to complete STREAMINFO.
struct Sink {
  std::vector<std::uint8_t> bytes;
  // The write position, which lies below bytes.size() once the encoder has sought back.
  std::size_t at = 0;
};

FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                        uint32_t, uint32_t, void* data) {
  auto* sink = static_cast<Sink*>(data);
  // Grows only when the write passes the end, so a rewrite after a seek replaces bytes in place:
  // with 9000 bytes held and at = 8, writing 34 bytes ends at 42 and the size stays 9000.
  if (sink->at + bytes > sink->bytes.size()) sink->bytes.resize(sink->at + bytes);
  std::memcpy(sink->bytes.data() + sink->at, buffer, bytes);
  sink->at += bytes;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
  auto* sink = static_cast<Sink*>(data);
  // Seeking to exactly the end is allowed and means appending; beyond it there are no bytes to
  // stand on.
  if (offset > sink->bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  sink->at = static_cast<std::size_t>(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* data) {
  *offset = static_cast<Sink*>(data)->at;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// Ties the encoder to a unique_ptr, so the many early returns in encode release it.
struct EncoderDeleter {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};
struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

// A failed process or finish call returns just false, so the reason is read from the encoder's
// state. Call it while the encoder still exists and before anything else is done with it.
std::string encoder_failure(FLAC__StreamEncoder* encoder) {
  FLAC__StreamEncoderState state = FLAC__stream_encoder_get_state(encoder);
  // A client error is our write callback's; everything else is the encoding itself.
  if (state == FLAC__STREAM_ENCODER_CLIENT_ERROR || state == FLAC__STREAM_ENCODER_IO_ERROR) {
    return std::string("flac write: ") + FLAC__StreamEncoderStateString[state];
  }
  return std::string("flac encode: ") + FLAC__StreamEncoderStateString[state];
}

// libFLAC always adds a VORBIS_COMMENT block; the file keeps STREAMINFO alone, marked last.
std::expected<std::vector<std::uint8_t>, std::string> only_streaminfo(const std::vector<std::uint8_t>& file) {
  auto broken = [] { return std::unexpected(std::string("flac write: the encoder's metadata is malformed")); };
  // Eight bytes are the "fLaC" marker and one block header, the least the walk below can start on.
  if (file.size() < 8 || std::memcmp(file.data(), "fLaC", 4) != 0) return broken();
  std::size_t at = 4;
  std::optional<std::size_t> streaminfo;
  // Walks the blocks until the one flagged last. A header is one byte of flag and type, then a
  // 24-bit big-endian length: 00 00 00 22 is a STREAMINFO of 34 bytes that is not the last, so the
  // next header is at 4 + 4 + 34 = 42. After the loop, at points to the first audio frame.
  for (bool last = false; !last;) {
    if (at + 4 > file.size()) return broken();
    last = (file[at] & 0x80) != 0;
    const unsigned type = file[at] & 0x7F;
    const std::size_t len = (std::size_t(file[at + 1]) << 16) | (std::size_t(file[at + 2]) << 8) | file[at + 3];
    // Checked before moving on, so at never passes the end of the file and the subtraction in the
    // reserve below can't wrap.
    if (at + 4 + len > file.size()) return broken();
    if (type == FLAC__METADATA_TYPE_STREAMINFO) streaminfo = at;
    at += 4 + len;
  }
  // FLAC puts STREAMINFO first, directly after the marker. A second one further on would have
  // moved streaminfo away from 4 and is refused too.
  if (!streaminfo || *streaminfo != 4) return broken();
  const std::size_t block = 4 + FLAC__STREAM_METADATA_STREAMINFO_LENGTH;
  std::vector<std::uint8_t> out;
  out.reserve(4 + block + (file.size() - at));
  // Copies 42 bytes: the marker, the 4-byte block header and the 34-byte body.
  out.insert(out.end(), file.begin(), file.begin() + 4 + block);
  // Sets the last-block flag, since the blocks that followed are dropped. Without it a decoder
  // would read the first audio frame as another metadata header.
  out[4] |= 0x80;
  out.insert(out.end(), file.begin() + at, file.end());
  return out;
}

// ---- decoding from memory ----

// Receives each decoded frame (one pointer per channel, `blocksize` samples each);
// false stops decoding.
using FrameSink = std::function<bool(const FLAC__int32* const channels[], std::uint32_t count, std::uint32_t blocksize)>;

// What the decoder callbacks share through their void pointer. bytes is only a view, so the
// caller's buffer has to outlive the decoding.
struct Source {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  FrameSink sink;
  bool have_info = false;
  std::uint32_t channels = 0;
  std::uint64_t total = 0;  // per channel; 0: not stated
  std::optional<std::string> error;  // the first decoding error
  FLAC__StreamDecoderErrorStatus error_status{};
  std::size_t frames = 0;           // frames handed to the sink
  std::size_t frames_at_error = 0;  // ... when the first error came
  bool stopped = false;             // the sink asked to stop
};

FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
  auto* src = static_cast<Source*>(data);
  const std::size_t left = src->bytes.size() - src->at;
  // at never exceeds the size, so left can't wrap. The end is announced by zero bytes together
  // with END_OF_STREAM.
  if (left == 0) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  // On entry *bytes is the room in the buffer; on return it is the number of bytes delivered.
  const std::size_t n = std::min(*bytes, left);
  std::memcpy(buffer, src->bytes.data() + src->at, n);
  src->at += n;
  *bytes = n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus on_frame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* data) {
  auto* src = static_cast<Source*>(data);
  // The decoder skips a damaged frame and goes on; nothing after it is taken.
  if (src->error) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  if (!src->sink(buffer, frame->header.channels, frame->header.blocksize)) {
    src->stopped = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // Counted after the sink has accepted the frame, so a refused frame is not included.
  ++src->frames;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* meta, void* data) {
  auto* src = static_cast<Source*>(data);
  // The stream_info fields are one member of a union and are valid for this block type only.
  if (meta->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  src->have_info = true;
  src->channels = meta->data.stream_info.channels;
  src->total = meta->data.stream_info.total_samples;
}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
  auto* src = static_cast<Source*>(data);
  // Keeps the first error, as later ones are often just its consequences.
  if (src->error) return;
  src->error = FLAC__StreamDecoderErrorStatusString[status];
  src->error_status = status;
  src->frames_at_error = src->frames;
}

// An opened stream: STREAMINFO read, frames not yet.
struct Opened {
  std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> decoder;
  // Held on the heap because libFLAC keeps its raw address: moving an Opened moves the pointer and
  // leaves the Source where it is.
  std::unique_ptr<Source> source;
};

// Reads up to the end of the metadata, so the caller can look at channels and total before any
// frame reaches the sink. Both the bytes and whatever the sink refers to must stay alive until run
// has returned.
std::expected<Opened, std::string> open(std::span<const std::uint8_t> bytes, FrameSink sink) {
  Opened o{std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter>(FLAC__stream_decoder_new()),
           std::make_unique<Source>()};
  if (!o.decoder) return std::unexpected(std::string("flac open: out of memory"));
  o.source->bytes = bytes;
  o.source->sink = std::move(sink);
  // The four null callbacks are seek, tell, length and end-of-file. Reading goes straight forward,
  // and on_read reports the end itself.
  FLAC__StreamDecoderInitStatus init = FLAC__stream_decoder_init_stream(
      o.decoder.get(), on_read, nullptr, nullptr, nullptr, nullptr, on_frame, on_metadata, on_error, o.source.get());
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    return std::unexpected(std::string("flac open: ") + FLAC__StreamDecoderInitStatusString[init]);
  }
  const bool ok = FLAC__stream_decoder_process_until_end_of_metadata(o.decoder.get());
  // Looked at before ok, because libFLAC reports damage through on_error and may still return
  // true.
  if (o.source->error) return std::unexpected("flac open: " + *o.source->error);
  if (!ok) {
    return std::unexpected(std::string("flac open: ") +
                           FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(o.decoder.get())]);
  }
  // A successful call alone doesn't prove that a STREAMINFO block was delivered.
  if (!o.source->have_info) return std::unexpected(std::string("flac open: not a FLAC stream (no STREAMINFO block)"));
  return o;
}

// Decodes every frame into the sink; "flac decode: …" on the first error. A stream that
// merely stops inside its last frame (libFLAC loses sync there and then meets the end)
// is no decoding error: the frames before it count, and the caller's count check names
// what is missing.
std::expected<void, std::string> run(Opened& o) {
  const bool ok = FLAC__stream_decoder_process_until_end_of_stream(o.decoder.get());
  const Source& src = *o.source;
  // An error in the middle of a stream doesn't pass for a cut tail: the next good frame makes
  // on_frame abort, which leaves the decoder in its aborted state and not at the end of the
  // stream.
  const bool cut_tail = src.error && src.error_status == FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC &&
                        src.frames == src.frames_at_error &&
                        FLAC__stream_decoder_get_state(o.decoder.get()) == FLAC__STREAM_DECODER_END_OF_STREAM;
  if (src.error && !cut_tail) return std::unexpected("flac decode: " + *src.error);
  // A stop requested by the sink counts as success here; the sink's owner knows the reason and
  // reports it.
  if (!ok && !o.source->stopped) {
    return std::unexpected(std::string("flac decode: ") +
                           FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(o.decoder.get())]);
  }
  return {};
}

// Keeps the low 16 bits and reads them as signed: -1 becomes 0xFFFF and then -1 again, so a value
// in the 16-bit range comes through unchanged.
std::int16_t low16(FLAC__int32 v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF)); }

// Decodes `file` again and compares it sample by sample with what it was made of.
std::expected<void, std::string> round_trip(std::span<const std::uint8_t> file, std::span<const std::int16_t> samples,
                                            std::uint16_t channels, std::uint64_t total) {
  // Counts interleaved samples across all frames and channels, so it indexes the input directly.
  std::size_t at = 0;
  bool changed = false;
  auto opened = open(file, [&](const FLAC__int32* const chans[], std::uint32_t count, std::uint32_t blocksize) {
    if (count != channels) {
      changed = true;
      return false;
    }
    for (std::uint32_t i = 0; i < blocksize; ++i) {
      for (std::uint32_t c = 0; c < count; ++c) {
        // The bound is tested first, so a decode that yields more than the input counts as a
        // change and doesn't read past the span.
        if (at >= samples.size() || low16(chans[c][i]) != samples[at]) {
          changed = true;
          return false;
        }
        ++at;
      }
    }
    return true;
  });
  if (!opened) return std::unexpected(opened.error());
  // A total of 0 means that the header states none. An input without samples has that total as
  // well, so it ends here with an error.
  if (opened->source->total == 0 || opened->source->total != total || opened->source->channels != channels) {
    return std::unexpected(std::string(kChanged));
  }
  if (auto ran = run(*opened); !ran) return ran;
  // Comparing at with the size catches missing samples, which run lets pass when only the tail is
  // cut.
  if (changed || at != samples.size()) return std::unexpected(std::string(kChanged));
  return {};
}

}  // namespace

// Takes samples interleaved by channel. The settings must be made before the init call, as libFLAC
// refuses them afterwards, and the result is returned only once it has decoded to the same
// samples.
std::expected<std::vector<std::uint8_t>, std::string> encode(std::span<const std::int16_t> samples,
                                                             std::uint16_t channels) {
  if (channels == 0) return std::unexpected(std::string("flac header: no channels"));
  // Seven samples in two channels would leave one channel a sample short, so they are refused.
  if (samples.size() % channels != 0) {
    return std::unexpected(std::string("flac read: the samples are not a whole number of frames"));
  }
  // FLAC counts samples per channel: 32000 stereo samples are a total of 16000.
  const std::uint64_t total = samples.size() / channels;

  std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> encoder(FLAC__stream_encoder_new());
  if (!encoder) return std::unexpected(std::string("flac config: out of memory"));
  FLAC__StreamEncoder* e = encoder.get();
  bool set = FLAC__stream_encoder_set_verify(e, false) &&  // our own round trip follows
             FLAC__stream_encoder_set_streamable_subset(e, true) &&
             FLAC__stream_encoder_set_max_lpc_order(e, 10) && FLAC__stream_encoder_set_qlp_coeff_precision(e, 15) &&
             FLAC__stream_encoder_set_apodization(e, "tukey(0.4)") &&
             FLAC__stream_encoder_set_do_exhaustive_model_search(e, false) &&
             FLAC__stream_encoder_set_do_qlp_coeff_prec_search(e, false);
  if (!set) return std::unexpected(std::string("flac config: the encoder refused its settings"));
  // A group of its own, so that a refusal is reported under "flac header" and not "flac config".
  set = FLAC__stream_encoder_set_channels(e, channels) && FLAC__stream_encoder_set_bits_per_sample(e, kBitsPerSample) &&
        FLAC__stream_encoder_set_sample_rate(e, kSampleRate) && FLAC__stream_encoder_set_blocksize(e, kBlockSize) &&
        FLAC__stream_encoder_set_total_samples_estimate(e, total);
  if (!set) return std::unexpected(std::string("flac header: the encoder refused the stream parameters"));

  Sink sink;
  // libFLAC takes a seek callback only along with a tell callback. With both it can return to
  // STREAMINFO itself, so no metadata callback is given.
  FLAC__StreamEncoderInitStatus init = FLAC__stream_encoder_init_stream(e, on_write, on_seek, on_tell, nullptr, &sink);
  switch (init) {
    case FLAC__STREAM_ENCODER_INIT_STATUS_OK:
      break;
    // Most value ranges are checked by the init call and not by the setters; nine channels, one
    // above FLAC's limit of eight, end up here.
    case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_NUMBER_OF_CHANNELS:
    case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_BITS_PER_SAMPLE:
    case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_SAMPLE_RATE:
    case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_BLOCK_SIZE:
      return std::unexpected(std::string("flac header: ") + FLAC__StreamEncoderInitStatusString[init]);
    case FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR:
      return std::unexpected(encoder_failure(e));
    default:
      return std::unexpected(std::string("flac config: ") + FLAC__StreamEncoderInitStatusString[init]);
  }

  // One conversion buffer, reused for every chunk.
  const std::size_t chunk = std::size_t(channels) * kBlockSize;
  std::vector<FLAC__int32> wide;
  wide.reserve(std::min(chunk, samples.size()));
  // Both chunk and the input size are multiples of channels, so n / channels leaves no remainder.
  // 20000 stereo samples go in as 8192, 8192 and 3616, which is 4096, 4096 and 1808 per channel.
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    const std::size_t n = std::min(chunk, samples.size() - at);
    // libFLAC takes 32-bit integers whatever the bit depth, so each sample is widened first.
    wide.assign(samples.begin() + at, samples.begin() + at + n);
    if (!FLAC__stream_encoder_process_interleaved(e, wide.data(), static_cast<uint32_t>(n / channels))) {
      return std::unexpected(encoder_failure(e));
    }
  }
  // Writes out the last, partly filled block and completes STREAMINFO, so sink.bytes is a full
  // file only after this call.
  if (!FLAC__stream_encoder_finish(e)) return std::unexpected(encoder_failure(e));

  auto file = only_streaminfo(sink.bytes);
  if (!file) return std::unexpected(file.error());
  // Checks the bytes that are returned, after the metadata was cut, so a mistake in that step
  // would show up as well.
  if (auto checked = round_trip(*file, samples, channels, total); !checked) return std::unexpected(checked.error());
  return file;
}

// Takes the bytes by value, which keeps them alive for the whole call while the Source views them.
std::expected<Decoded, std::string> decode(std::vector<std::uint8_t> bytes) {
  Decoded out;
  auto opened = open(bytes, [&](const FLAC__int32* const chans[], std::uint32_t count, std::uint32_t blocksize) {
    for (std::uint32_t i = 0; i < blocksize; ++i) {
      // libFLAC delivers one array per channel; taking a sample from each in turn gives the
      // interleaved order that encode takes.
      for (std::uint32_t c = 0; c < count; ++c) out.samples.push_back(low16(chans[c][i]));
    }
    return true;
  });
  if (!opened) return std::unexpected(opened.error());
  out.channels = static_cast<std::uint16_t>(opened->source->channels);
  // The total is per channel, so 16000 in stereo means 32000 values. The reserve below is capped
  // at four values per input byte: a 1000-byte file reserves 4000 at most, whatever its header
  // claims.
  const std::uint64_t expected = opened->source->total * opened->source->channels;
  // The announced total is not trusted for the allocation: the frames decide.
  out.samples.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, bytes.size() * 4)));
  if (auto ran = run(*opened); !ran) return std::unexpected(ran.error());
  // Names what is missing when run accepted a cut tail. A header that states no total gives 0
  // here, so it matches only a stream without samples.
  if (out.samples.size() != expected) {
    return std::unexpected("flac file is cut short: " + std::to_string(out.samples.size()) + " samples of " +
                           std::to_string(expected));
  }
  return out;
}

}  // namespace korvelith_lib::flac_file
