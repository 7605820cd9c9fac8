/*
 * Loads ONNX Runtime with dlopen when it is first needed and builds inference sessions from model
 * files. The function table is fetched once and used by everything else here, as are one
 * environment and one CPU memory description, each created on first use and shared. Building a
 * session needs the environment first, then options, the model's bytes and finally the names of
 * its outputs. Failures reported by the runtime become strings, and the status object is released
 * along the way.
 */
#include "korvelith_lib/audio_processing/onnx.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <onnxruntime_c_api.h>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/sidecar.hpp"
#include "korvelith_core/utf8.hpp"

namespace korvelith_lib::onnx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLibrary = "libonnxruntime.so";

std::string init_error(const std::string& why) { return "onnxruntime init: " + why; }

std::string lossy(const fs::path& p) { return korvelith_core::utf8::lossy(p.string()); }

// The static is initialised once even when several threads arrive together. A failure is kept like
// a success, so later calls return the same error and don't try again.
const std::expected<const OrtApi*, std::string>& loaded() {
  static const std::expected<const OrtApi*, std::string> api = [] {
    auto where = korvelith_core::sidecar::locate(kLibrary, korvelith_core::sidecar::current_executable());
    if (!where) return std::expected<const OrtApi*, std::string>(std::unexpected(init_error(where.error())));
    return detail::open_api(*where);
  }();
  return api;
}

// Null until an environment has been created; once set, it is not replaced.
std::atomic<OrtEnv*> g_env{nullptr};

// Reads the whole file, refused unread when it is longer than `max_bytes` (and cut off
// there should it grow meanwhile); the text of the failing call's error.
std::expected<std::vector<char>, std::string> read_all(const fs::path& path, std::uint64_t max_bytes) {
  // errno is read when this runs, so it has to be called before anything else can overwrite it.
  auto fail = [] { return std::unexpected(korvelith_core::fsguard::errno_text(errno)); };
  // O_CLOEXEC keeps the descriptor from being inherited by programs started meanwhile.
  korvelith_core::fsguard::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return fail();
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return fail();
  const auto too_large = [max_bytes] {
    return std::unexpected("the file is larger than " + std::to_string(max_bytes) + " bytes");
  };
  // The sign is tested before the cast, which would turn a negative size into a huge one.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::vector<char> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    ssize_t got = ::read(file.fd(), chunk, sizeof chunk);
    if (got < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      return fail();
    }
    if (got == 0) break;
    // bytes.size() stays at or below max_bytes, so the subtraction can't wrap. With a limit of 100
    // and 90 bytes held, a read of 10 is accepted and one of 11 is refused.
    if (static_cast<std::uint64_t>(got) > max_bytes - bytes.size()) return too_large();
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

}  // namespace

namespace detail {

// RTLD_NOW makes unresolved symbols fail here and not in a later call, and RTLD_LOCAL keeps the
// library's symbols out of the lookup for others.
std::expected<const OrtApi*, std::string> open_api(const fs::path& library) {
  // Never closed: sessions and the environment live until the process ends.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror may return null, hence the fallback text.
    const char* why = ::dlerror();
    return std::unexpected(init_error(why ? why : "cannot open " + lossy(library)));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
  if (!get_base) return std::unexpected(init_error(lossy(library) + " has no OrtGetApiBase"));
  const OrtApiBase* base = get_base();
  // GetApi returns null when the library is too old for the API version these headers were
  // compiled with.
  const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (!api) {
    std::string version = base && base->GetVersionString ? base->GetVersionString() : "unknown";
    return std::unexpected(init_error("ONNX Runtime " + version + " does not offer API version " +
                                      std::to_string(ORT_API_VERSION)));
  }
  return api;
}

}  // namespace detail

std::expected<const OrtApi*, std::string> api() { return loaded(); }

// Takes ownership of a non-null status. The message belongs to the status, so it is copied before
// the release. Such a status can only come from a loaded library, which is why loaded() is
// dereferenced unchecked.
std::string take_error(OrtStatus* status) {
  const OrtApi* ort = *loaded();
  std::string text = ort->GetErrorMessage(status);
  ort->ReleaseStatus(status);
  return text;
}

std::expected<OrtEnv*, std::string> environment() {
  // The acquire pairs with the release in the exchange below, so a thread that sees the pointer
  // also sees the finished environment.
  if (OrtEnv* env = g_env.load(std::memory_order_acquire)) return env;
  auto ort = api();
  if (!ort) return std::unexpected(ort.error());
  OrtEnv* fresh = nullptr;
  if (OrtStatus* st = (*ort)->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "korvelith", &fresh)) {
    return std::unexpected(init_error(take_error(st)));
  }
  OrtEnv* stored = nullptr;
  // Several threads may get this far and each create an environment, but only the first exchange
  // from null succeeds. On failure, stored receives the winner's pointer.
  if (!g_env.compare_exchange_strong(stored, fresh, std::memory_order_acq_rel)) {
    // Another thread's environment won; ours goes.
    (*ort)->ReleaseEnv(fresh);
    return stored;
  }
  return fresh;
}

std::expected<const OrtMemoryInfo*, std::string> cpu_memory() {
  static std::once_flag once;
  static OrtMemoryInfo* info = nullptr;
  static std::string error;
  auto ort = api();
  if (!ort) return std::unexpected(ort.error());
  // Runs after the library check, so a failed load doesn't use up the once flag. A failure inside
  // is remembered in error and given to later callers too.
  std::call_once(once, [&] {
    if (OrtStatus* st = (*ort)->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &info)) {
      error = take_error(st);
      info = nullptr;
    }
  });
  if (!info) return std::unexpected(error);
  return info;
}

Session::Session(OrtSession* session, std::vector<std::string> output_names)
    : session_(session), output_names_(std::move(output_names)) {}

// Leaves the source null, so its destructor releases nothing and the session has one owner.
Session::Session(Session&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)), output_names_(std::move(other.output_names_)) {}

Session& Session::operator=(Session&& other) noexcept {
  // Without this test a self-move would release the session and then go on holding it.
  if (this != &other) {
    if (session_) (*loaded())->ReleaseSession(session_);
    session_ = std::exchange(other.session_, nullptr);
    output_names_ = std::move(other.output_names_);
  }
  return *this;
}

Session::~Session() {
  if (session_) (*loaded())->ReleaseSession(session_);
}

std::expected<Session, std::string> build_session(const fs::path& model, std::uint64_t max_bytes) {
  auto env = environment();
  if (!env) return std::unexpected(env.error());
  // Dereferenced unchecked, because environment() succeeds only when the library has been loaded.
  const OrtApi* ort = *api();

  OrtSessionOptions* raw_options = nullptr;
  if (OrtStatus* st = ort->CreateSessionOptions(&raw_options)) return std::unexpected("session builder: " + take_error(st));
  // From here the options are released on each return path, and only after the session has been
  // created from them.
  std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> options(
      raw_options, [](OrtSessionOptions* o) { (*loaded())->ReleaseSessionOptions(o); });
  if (OrtStatus* st = ort->SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_LAYOUT)) {
    return std::unexpected("opt level: " + take_error(st));
  }

  auto bytes = read_all(model, max_bytes);
  if (!bytes) return std::unexpected("read " + lossy(model) + ": " + bytes.error());
  OrtSession* raw_session = nullptr;
  OrtStatus* st = ort->CreateSessionFromArray(*env, bytes->data(), bytes->size(), options.get(), &raw_session);
  // The model's bytes are freed before st is looked at, so the memory is given back on failure
  // too.
  bytes->clear();
  bytes->shrink_to_fit();
  if (st) return std::unexpected("load " + lossy(model) + ": " + take_error(st));
  // Owns the session while the output names are read, since each of those calls can still return
  // early.
  std::unique_ptr<OrtSession, void (*)(OrtSession*)> guard(raw_session,
                                                           [](OrtSession* s) { (*loaded())->ReleaseSession(s); });

  size_t count = 0;
  if (OrtStatus* s = ort->SessionGetOutputCount(raw_session, &count)) {
    return std::unexpected("load " + lossy(model) + ": " + take_error(s));
  }
  // This is the runtime's own default allocator, so it is used here but not released.
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* s = ort->GetAllocatorWithDefaultOptions(&allocator)) {
    return std::unexpected("load " + lossy(model) + ": " + take_error(s));
  }
  std::vector<std::string> names;
  names.reserve(count);
  // Collects the names in index order. VadStream::step passes them on to Run in that order and
  // picks its outputs by position.
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (OrtStatus* s = ort->SessionGetOutputName(raw_session, i, allocator, &name)) {
      return std::unexpected("load " + lossy(model) + ": " + take_error(s));
    }
    names.emplace_back(name);
    // The name was allocated by the runtime and has just been copied. A failure to free it doesn't
    // spoil the session, but its status still has to be released.
    if (OrtStatus* freed = ort->AllocatorFree(allocator, name)) ort->ReleaseStatus(freed);
  }
  // Nothing can fail any more, so ownership passes from the guard to the Session.
  return Session(guard.release(), std::move(names));
}

}  // namespace korvelith_lib::onnx
