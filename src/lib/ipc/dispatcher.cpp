/*
 * Runs IPC commands by name and ties each accepted call to one reply. The constructor gives every
 * table entry a placeholder body that answers with an error, and installing a real body replaces
 * it. An invocation is looked up, packed into a shared Call and run as main-thread work or as a
 * runtime task, as the table says. Its reply travels in a ReplyHandle, which sends at most once
 * and answers with an error if dropped unused. Install bodies before calls arrive, since the slots
 * are read without a lock.
 */
#include "korvelith_lib/ipc/dispatcher.hpp"

#include "korvelith_core/log.hpp"
#include "korvelith_core/secret.hpp"

#include <future>

namespace korvelith_lib::ipc {

namespace rt = korvelith_core::rt;

// The handle being overwritten still owes its own command an answer, so that error goes out first,
// while command_ still names it. std::exchange empties the source, whose destructor then sends
// nothing. Without the self-check, a self-move would answer a live command with an error.
ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
  if (this != &other) {
    if (sender_) send(std::unexpected(fmt::format("command `{}` ended without a reply", command_)));
    sender_ = std::exchange(other.sender_, nullptr);
    command_ = std::move(other.command_);
  }
  return *this;
}

ReplyHandle::~ReplyHandle() {
  if (sender_) send(std::unexpected(fmt::format("command `{}` ended without a reply", command_)));
}

// Emptying sender_ before the call makes a second send do nothing, even one made from inside the
// sender.
void ReplyHandle::send(Reply reply) {
  auto sender = std::exchange(sender_, nullptr);
  if (sender) sender(std::move(reply));
}

// Overwrites the text inside call.args itself, as get_ref gives a reference and not a copy. Copies
// taken earlier keep their contents.
void wipe_argument(Call& call, std::string_view key) {
  if (!call.args.is_object()) return;
  auto it = call.args.find(std::string(key));
  if (it != call.args.end() && it->is_string()) korvelith_core::secure_zero(it->get_ref<std::string&>());
}

namespace detail {

// Null means the key is absent; a key present with JSON null gives a non-null pointer. The pointer
// refers into args and holds only while args is unchanged.
const Json* find_key(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Returns the error text, or nullopt on success, and sets out only on success. A call without an
// opener gets the same error as a value that names no channel.
std::optional<std::string> read(Call& call, const ChannelArg& p, std::optional<Channel>& out) {
  const Json* v = find_key(call.args, p.key);
  if (!v) return invalid_args_text(p.key, call.command, missing_key_text(call.command, p.key));
  std::optional<Channel> ch = call.open_channel ? call.open_channel(*v) : std::nullopt;
  if (!ch) return invalid_args_text(p.key, call.command, invalid_type(*v, "a channel"));
  out = std::move(*ch);
  return std::nullopt;
}

}  // namespace detail

namespace {

std::string failure_text(std::string_view command, std::string_view what) {
  return fmt::format("command `{}` failed: {}", command, what);
}

// Parameters are taken by value so that they live in the coroutine frame while the body runs. A
// body that is a lambda coroutine reads its captures from that stored copy.
rt::Task<void> run_and_reply(Dispatcher::AsyncBody body, std::shared_ptr<Call> call, ReplyHandle reply) {
  std::optional<Reply> result;
  std::string failure;
  try {
    result = co_await body(call);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // Still empty only if the body threw. An error the body returned itself is already a Reply and
  // goes out unchanged, with no log line or prefix.
  if (!result) {
    korvelith_core::log::info("ipc", "command {} failed: {}", call->command, failure);
    result = std::unexpected(failure_text(call->command, failure));
  }
  reply.send(std::move(*result));
}

void run_main_now(const Dispatcher::MainBody& body, Call& call, ReplyHandle& reply) {
  Reply result;
  try {
    result = body(call);
  } catch (const std::exception& e) {
    korvelith_core::log::info("ipc", "command {} failed: {}", call.command, e.what());
    result = std::unexpected(failure_text(call.command, e.what()));
  }
  reply.send(std::move(result));
}

}  // namespace

Dispatcher::Dispatcher(AppState& app) : app_(app) {
  auto table = command_table();
  entries_.resize(table.size());
  for (const auto& spec : table) {
    auto& entry = entries_[command_index(spec)];
    std::string name(spec.name);
    if (spec.runs == Runs::Main) {
      entry.main = [name](Call&) -> Reply { return std::unexpected(not_built_text(name)); };
    } else {
      entry.async = [name](std::shared_ptr<Call>) -> rt::Task<Reply> {
        co_return std::unexpected(not_built_text(name));
      };
    }
  }
}

const CommandSpec& Dispatcher::spec_for(std::string_view name) const {
  const CommandSpec* spec = find_command(name);
  if (!spec) throw std::logic_error(fmt::format("`{}` is not in the command table", name));
  return *spec;
}

void Dispatcher::require_runs(const CommandSpec& spec, Runs runs) {
  if (spec.runs != runs)
    throw std::logic_error(fmt::format(
        "command `{}` runs {} in the command table, but its body is {}", spec.name,
        spec.runs == Runs::Main ? "on the main thread" : "on the runtime",
        runs == Runs::Main ? "synchronous" : "a task"));
}

void Dispatcher::require_unbuilt(const CommandSpec& spec) const {
  // Two areas claiming one command is a mistake to see at start-up, not a silent winner.
  if (entries_[command_index(spec)].built && !replacing_)
    throw std::logic_error(fmt::format("command `{}` already has a body", spec.name));
}

void Dispatcher::install_main(const CommandSpec& spec, MainBody body) {
  require_unbuilt(spec);
  auto& entry = entries_[command_index(spec)];
  entry.main = std::move(body);
  entry.built = true;
}

void Dispatcher::install_async(const CommandSpec& spec, AsyncBody body) {
  require_unbuilt(spec);
  auto& entry = entries_[command_index(spec)];
  entry.async = std::move(body);
  entry.built = true;
}

bool Dispatcher::is_built(std::string_view name) const {
  const CommandSpec* spec = find_command(name);
  return spec && entries_[command_index(*spec)].built;
}

// False means the name is unknown and nothing has been moved out of invocation. True means the
// call was accepted, not that it has finished.
bool Dispatcher::dispatch_invoke(Invocation&& invocation) {
  const CommandSpec* spec = find_command(invocation.command);
  if (!spec) return false;
  const Entry& entry = entries_[command_index(*spec)];
  ReplyHandle reply = std::move(invocation.reply);
  if (invocation.args.is_null()) invocation.args = Json::object();
  auto call = std::make_shared<Call>(Call{std::move(invocation.command), std::move(invocation.args),
                                          std::move(invocation.window), app_,
                                          std::move(invocation.open_channel)});
  if (spec->runs == Runs::Main) {
    // Work is posted only if both hooks are set and this is another thread; otherwise the body
    // runs right here, before this function returns.
    if (main_thread_.post && main_thread_.is_current && !main_thread_.is_current()) {
      // The shared pointer keeps the closure copyable around a move-only handle. If the closure is
      // destroyed without running, the handle's destructor still answers the call.
      auto held = std::make_shared<ReplyHandle>(std::move(reply));
      main_thread_.post([body = entry.main, call, held] { run_main_now(body, *call, *held); });
    } else {
      run_main_now(entry.main, *call, reply);
    }
  } else {
    std::string name(spec->name);
    rt::spawn(name, run_and_reply(entry.async, std::move(call), std::move(reply)));
  }
  return true;
}

// Blocks the calling thread until the reply comes, so do not call it from a thread the command
// needs in order to finish.
Reply Dispatcher::call_blocking(std::string_view command, Json args, std::string window,
                                ChannelOpener open_channel) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  Invocation inv{std::string(command), std::move(args), std::move(window), std::move(open_channel),
                 ReplyHandle([promise](Reply r) { promise->set_value(std::move(r)); },
                             std::string(command))};
  // inv can be used after the move because dispatch_invoke takes nothing from it when it returns
  // false.
  if (!dispatch_invoke(std::move(inv))) inv.reply.send(std::unexpected(not_found_text(command)));
  return future.get();
}

}  // namespace korvelith_lib::ipc
