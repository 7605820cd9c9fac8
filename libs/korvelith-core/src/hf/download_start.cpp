// Starting a download job: the paths checked, the job registered and its task spawned.

#include <system_error>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/hf.hpp"
#include "korvelith_core/hf/download.hpp"
#include "korvelith_core/paths.hpp"

namespace korvelith_core::hf {

namespace fs = std::filesystem;

namespace {

std::string path_text(const paths::PathError& error) { return HfError::from(error).message(); }

std::vector<std::string> split_path(std::string_view file) {
  std::vector<std::string> out{"resolve", "main"};
  size_t start = 0;
  for (size_t i = 0; i <= file.size(); ++i) {
    if (i == file.size() || file[i] == '/') {
      out.emplace_back(file.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// What start_download checks and computes before anything is registered.
struct Prepared {
  fs::path dest, part;
  std::uint64_t part_length = 0;
};

std::expected<Prepared, std::string> prepare(const HfState& state, const std::string& repo, const std::string& file) {
  auto root = models_root(state);
  if (!root) return std::unexpected(path_text(root.error()));
  auto dest = paths::dest_path_in(*root, repo, file);
  if (!dest) return std::unexpected(path_text(dest.error()));
  if (dest->has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest->parent_path(), ec);
    if (ec) return std::unexpected("io: mkdir: " + fsguard::io_text(ec));
  }
  Prepared out;
  out.dest = *dest;
  out.part = paths::part_path(*dest);
  for (const fs::path& p : {out.part, etag_path(out.part)})
    if (auto c = paths::confine(*root, p); !c) return std::unexpected(path_text(c.error()));
  out.part_length = part_len(out.part);
  return out;
}

struct Job {
  DownloadSource source;
  Prepared paths;
  std::string job_id;
  std::shared_ptr<HfState> state;
  DownloadControl control;
  ProgressSender sender;
};

rt::Task<void> download_task(std::shared_ptr<Job> job) {
  // One writer for the whole job, whatever registry or process asks for the same file.
  auto acquire = [job]() -> std::expected<std::shared_ptr<PartWriter>, std::string> {
    auto root = models_root(*job->state);
    if (!root) return std::unexpected(path_text(root.error()));
    for (const fs::path& p : {job->paths.part, etag_path(job->paths.part)})
      if (auto c = paths::confine(*root, p); !c) return std::unexpected(path_text(c.error()));
    auto writer = PartWriter::acquire(job->paths.dest, job->paths.part);
    if (!writer) return std::unexpected(std::move(writer.error()));
    return std::make_shared<PartWriter>(std::move(*writer));
  };
  auto acquiring = rt::blocking(std::move(acquire));
  auto writer = co_await std::move(acquiring);

  ProgressPayload last;
  if (!writer) {
    last = error_payload(job->job_id, writer.error());
  } else {
    auto running = run_download(job->source, job->paths.part, job->job_id, job->state, job->control, job->sender);
    auto result = co_await std::move(running);
    auto finish = [job, &result, held = std::move(*writer)]() mutable {
      auto payload = finish_job(result, job->paths.dest, job->paths.part, job->job_id, *job->state, job->control);
      // A pause can land before the first byte does (the answer still on its way, a retry
      // waiting); the download is to go on later all the same.
      if (payload.paused) held->keep();
      held.reset();
      return payload;
    };
    auto finishing = rt::blocking(std::move(finish));
    last = co_await std::move(finishing);
  }
  remove_job(*job->state, job->job_id);
  job->sender.send(std::move(last));
}

}  // namespace

std::expected<DownloadSource, std::string> hub_source(std::string_view repo, std::string_view file) {
  auto config = hub_config();
  if (!config) return std::unexpected(config.error().message());
  auto segments = split_path(file);
  auto address = paths::repo_url(config->site, repo, segments);
  if (!address) return std::unexpected(path_text(address.error()));
  DownloadSource source;
  source.url = std::move(*address);
  source.hub = config->site;
  source.token = [] { return with_auth(HubRequest{}).bearer; };
  source.options.user_agent = std::string(kUserAgent);
  if (config->ca_file) source.options.ca_file = *config->ca_file;
  // Bytes must arrive as the server stores them: ranges and lengths count those bytes.
  source.options.decompress = false;
  source.options.follow_redirects = false;
  // A connection that stops moving ends as a failed try, which the loop tries again.
  source.options.low_speed_time = kStallTimeout;
  source.options.low_speed_bytes = 1;
  // A model file is many GiB; the task writes each piece to disk as it comes.
  source.options.max_body_bytes.reset();
  return source;
}

rt::Task<std::expected<std::string, std::string>> start_download(std::shared_ptr<HfState> state,
                                                                 ProgressSender sender, std::string repo,
                                                                 std::string file) {
  auto check = [state, repo, file] { return prepare(*state, repo, file); };
  auto checking = rt::blocking(std::move(check));
  auto prepared = co_await std::move(checking);
  if (!prepared) co_return std::unexpected(prepared.error());

  auto job = std::make_shared<Job>(Job{{}, std::move(*prepared), new_job_id(), state, DownloadControl(), sender});
  auto source = hub_source(repo, file);
  if (!source) co_return std::unexpected(source.error());
  job->source = std::move(*source);

  ActiveDownload entry;
  entry.job_id = job->job_id;
  entry.repo = std::move(repo);
  entry.file = std::move(file);
  entry.control = job->control;
  entry.downloaded_bytes = job->paths.part_length;
  if (auto running = register_or_running(*state, std::move(entry))) co_return std::move(*running);

  std::string id = job->job_id;
  rt::spawn("download " + id, download_task(std::move(job)));
  co_return id;
}

}  // namespace korvelith_core::hf
