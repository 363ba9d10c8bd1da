// The job poller: claims print jobs from the backend, prints them and reports
// each outcome.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "ctx.hpp"
#include "errors.hpp"
#include "http.hpp"
#include "job.hpp"
#include "printer.hpp"

inline constexpr std::chrono::milliseconds kPollPeriod{5000};
inline constexpr std::chrono::milliseconds kPollRequestLimit{20000};

class Poller {
 public:
  // Reads `config` and prints to `printer`, both of which must outlive it, as
  // must `clock`, which times the poll grid.
  Poller(const Config& config, const Printer& printer, std::chrono::milliseconds period = kPollPeriod,
         std::chrono::milliseconds requestLimit = kPollRequestLimit, const Clock& clock = steadyClock());

  // Polls at once and then on a fixed grid of the period until `ctx` ends;
  // returns the context's error.
  [[nodiscard]] Status Run(const Context& ctx);
  // One cycle: claim, print and report at most one job; failures are logged.
  void tickOnce(const Context& ctx);
  // The next job, or none when the backend has nothing to print.
  [[nodiscard]] Result<std::optional<Job>> claim(const Context& ctx);
  // The stored backend without trailing "/" followed by `path`.
  std::string backendURL(std::string_view path) const;
  void reportDone(const Context& ctx, std::string_view id);
  void reportFailed(const Context& ctx, std::string_view id, std::string_view failure);
  // Sends `members` as the job's report.
  [[nodiscard]] Status patch(const Context& ctx, std::string_view id,
                             const std::map<std::string, std::string>& members);

 private:
  const Config& config_;
  const Printer& printer_;
  HttpClient client_;
  std::chrono::milliseconds period_;
  const Clock& clock_;
};

// The poller of the agent run: a 5-second period and a 20-second limit per request.
Poller NewPoller(const Config& config, const Printer& printer);
