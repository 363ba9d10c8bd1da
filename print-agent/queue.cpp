#include "queue.hpp"

#include "base64.hpp"
#include "json.hpp"
#include "log.hpp"
#include "text.hpp"

namespace {

constexpr std::string_view kJobsPath = "/api/print-agent/jobs";

// A period as it is written in the log: "5s", "50ms", "1.5s", "2m0s".
std::string periodText(std::chrono::milliseconds period) {
  long long ms = period.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out;
  long long hours = ms / 3600000;
  long long minutes = ms / 60000 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(ms / 1000 % 60);
  if (long long frac = ms % 1000; frac > 0) {
    std::string digits = std::to_string(frac + 1000).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "s";
}

// `segment` as one path segment: unreserved characters stay, every other
// byte becomes %XX, so that "/", "?", "#", "." and ".." cannot change the path.
std::string escapePathSegment(std::string_view segment) {
  if (segment == "." || segment == "..") return segment == "." ? "%2E" : "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : segment) {
    auto b = static_cast<unsigned char>(c);
    bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

}  // namespace

Poller::Poller(const Config& config, const Printer& printer, std::chrono::milliseconds period,
               std::chrono::milliseconds requestLimit, const Clock& clock)
    : config_(config), printer_(printer), client_(requestLimit), period_(period), clock_(clock) {}

Poller NewPoller(const Config& config, const Printer& printer) { return Poller(config, printer); }

Status Poller::Run(const Context& ctx) {
  logPrint("agent online → polling " + config_.Backend + " every " + periodText(period_));
  // Ticks fall on a fixed grid from here; while a cycle runs, at most one
  // passed grid point is held and the others are dropped.
  SteadyClock::time_point next = clock_.now() + period_;
  tickOnce(ctx);
  for (;;) {
    if (clock_.waitUntil(ctx, next)) return *ctx.err();
    SteadyClock::time_point now = clock_.now();
    next += period_ * ((now - next) / period_ + 1);
    tickOnce(ctx);
  }
}

void Poller::tickOnce(const Context& ctx) {
  Result<std::optional<Job>> claimed = claim(ctx);
  if (!claimed) {
    logPrint("claim: " + claimed.error().text());
    return;
  }
  if (!claimed->has_value()) return;
  Job& job = **claimed;
  logPrint("printing job " + clip(job.ID) + " (format=" + clip(job.Format) + ", rebate=" + clip(job.RebateRef) + ")");

  // Decoded in place: the payload's buffer becomes the bytes.
  Result<std::string> bytes = decodeBase64InPlace(std::move(job.EscposBase64));
  if (!bytes) {
    reportFailed(ctx, job.ID, "base64 decode: " + bytes.error().text());
    return;
  }
  // Printing is not bound to the context: a started job is always finished.
  if (Status printed = printer_.Print(*bytes); !printed) {
    logPrint("print failed: " + printed.error().text());
    reportFailed(ctx, job.ID, printed.error().text());
    return;
  }
  reportDone(ctx, job.ID);
}

Result<std::optional<Job>> Poller::claim(const Context& ctx) {
  Result<HttpRequest> request = newRequest("GET", backendURL(kJobsPath), std::nullopt, &ctx);
  if (!request) return request.error();
  request->headers.emplace_back("Authorization", "Bearer " + config_.AgentToken);

  Result<HttpResponse> response = client_.send(*request);
  if (!response) return response.error();
  long status = response->status;
  std::string& body = response->body;
  if (status == 204) return std::optional<Job>();
  if (status == 401) return Error("auth rejected (HTTP 401) — token invalid or revoked. Delete config.json and re-pair.");
  if (status != 200) return Error("HTTP " + std::to_string(status) + ": " + truncate(body));

  // The job takes the body's buffer over; a failure leaves the body to quote.
  Result<Job> job = readJob(body);
  if (!job) return Error("parse: " + job.error().text() + " — body=" + clip(body), job.error());
  return std::optional<Job>(std::move(*job));
}

std::string Poller::backendURL(std::string_view path) const {
  return std::string(trimTrailingSlashes(config_.Backend)) + std::string(path);
}

void Poller::reportDone(const Context& ctx, std::string_view id) {
  if (Status st = patch(ctx, id, {{"status", "done"}}); !st) logPrint("report done: " + st.error().text());
}

void Poller::reportFailed(const Context& ctx, std::string_view id, std::string_view failure) {
  if (Status st = patch(ctx, id, {{"status", "failed"}, {"error", std::string(failure)}}); !st)
    logPrint("report failed: " + st.error().text());
}

Status Poller::patch(const Context& ctx, std::string_view id, const std::map<std::string, std::string>& members) {
  std::string url = backendURL(std::string(kJobsPath) + "/" + escapePathSegment(id));
  Result<HttpRequest> request = newRequest("PATCH", url, jsonCompactMap(members), &ctx);
  if (!request) return request.error();
  request->headers.emplace_back("Authorization", "Bearer " + config_.AgentToken);
  request->headers.emplace_back("Content-Type", "application/json");

  Result<HttpResponse> response = client_.send(*request);
  if (!response) return response.error();
  if (response->status >= 200 && response->status <= 299) return okStatus();
  return Error("HTTP " + std::to_string(response->status) + ": " + truncate(response->body));
}
