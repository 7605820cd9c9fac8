#pragma once

// Runs a built program the way a person at a shell would, for tests that drive
// korvelithctl and the other tools from outside.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace korvelith_testing {

struct CommandRun {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out, err;
};

// Runs `program args...` with the test's environment changed by `env`, written as env(1)
// takes it ("-u", "NAME" to unset; "-C", "DIR" to run in DIR; "NAME=value" to set).
// `input` is its standard input.
CommandRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, const std::string& input = "");

// curl's configuration (for "-K -" or "--config FILE") that sends `key` as a bearer token;
// throws std::invalid_argument for a key it cannot quote.
std::string bearer_config(const std::string& key);

// One HTTP request by curl with a bearer key. The key is in `config`, curl's configuration
// read from its standard input ("-K -"), never in `args`, where every process of the
// machine could read it. `args` end with the URL; the reply's last line is its status.
struct KeyedCurl {
  std::vector<std::string> args;
  std::string config;
};
KeyedCurl keyed_curl(const std::string& key, const std::string& method, const std::string& url,
                     const std::string& content_type = "", const std::string& body = "");

// An answer read from a run of keyed_curl's words.
struct HttpReply {
  int status = 0;  // 0 when curl wrote no status
  std::string text;
};
HttpReply curl_reply(const CommandRun& run);

// keyed_curl run here.
HttpReply keyed_request(const std::string& key, const std::string& method, const std::string& url,
                        const std::string& content_type = "", const std::string& body = "");

// Runs `f` in a forked child whose address space is limited to `bytes`; true when `f`
// returned true there (false when it returned false, crashed or ran out of memory).
bool in_child_with_memory_limit(std::uint64_t bytes, const std::function<bool()>& f);

// Reads `fd` (a child's output) until `marker` has come, the output ended or `limit`
// passed; everything read.
std::string read_until(int fd, const std::string& marker,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

// The built korvelithctl.
std::filesystem::path korvelithctl_path();

}  // namespace korvelith_testing
