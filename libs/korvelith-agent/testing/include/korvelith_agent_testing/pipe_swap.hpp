#pragma once

// A pipe swapped in for a file at any moment, against a reader of that file: another
// thread keeps putting a pipe and a regular file in the file's place while the reader
// reads it again and again. A reader that checks the file by name and opens it again, or
// opens it blocking, waits on the pipe for good.

#include <filesystem>
#include <functional>
#include <string>

namespace pipe_swap {

enum class Read { Read, Refused };

struct Count {
  bool finished = false;  // every read ended within the limit
  int read = 0;
  int refused = 0;
};

// Runs `read_once` `reads` times while the swap goes on; the regular file holds `text`.
// A read stuck on the pipe is freed at the end, so a failure ends the test.
Count race(const std::filesystem::path& path, const std::string& text, const std::function<Read()>& read_once,
           int reads = 5000);

}  // namespace pipe_swap
