/*
 * The console's routes (see console_api.h).
 */
#include "console/console_api.h"

#include <ctime>
#include <map>
#include <set>

#include "console/console_page.h"
#include "console/console_token.h"
#include "console/fleet_json.h"
#include "control/release_changes.h"

namespace {

constexpr char JSON[] = "application/json; charset=utf-8";
constexpr char BEARER[] = "Bearer ";

// The fields each control takes; any other field is a mistake.
const std::map<std::string, std::set<std::string>> CONTROL_FIELDS = {
    {"announce", {"lane", "version", "size", "percent"}},
    {"percent", {"lane", "percent"}},
    {"halt", {"lane"}},
    {"resume", {"lane"}},
};

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string Field(const std::map<std::string, std::string>& fields, const std::string& name,
                  const std::string& fallback) {
  auto found = fields.find(name);
  return found == fields.end() ? fallback : found->second;
}

// The change a control's form asks for, checked like the command line's.
bool ChangeOfForm(const std::string& action, const std::map<std::string, std::string>& fields,
                  ReleaseChange& change, std::string& error) {
  for (const auto& [name, value] : fields) {
    if (CONTROL_FIELDS.at(action).count(name) == 0) {
      error = action + " takes no field '" + name + "'";
      return false;
    }
  }
  if (!ParseChangeKind(action, change.kind) ||
      !ParseLanes(Field(fields, "lane", ""), "", change.lanes, error)) {
    return false;
  }
  if (change.kind == ChangeKind::Announce) {
    return ParseShare(Field(fields, "percent", "100"), "", change.percentHundredths, error) &&
           ParseNotice(Field(fields, "version", ""), Field(fields, "size", "0"), "",
                       change.release, error);
  }
  if (change.kind == ChangeKind::Percent) {
    return ParseShare(Field(fields, "percent", ""), "", change.percentHundredths, error);
  }
  return true;
}

}  // namespace

HttpResponse ErrorResponse(int status, const std::string& message) {
  return {status, JSON, "{\"ok\":false,\"error\":" + JsonString(message) + "}"};
}

std::string ResponseBytes(const HttpResponse& response) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     StatusText(response.status) + "\r\n";
  if (!response.contentType.empty()) {
    head += "Content-Type: " + response.contentType + "\r\n";
  }
  head += "Content-Length: " + std::to_string(response.body.size()) +
          "\r\n"
          "Cache-Control: no-store\r\n"
          "X-Content-Type-Options: nosniff\r\n"
          "X-Frame-Options: DENY\r\n"
          "Referrer-Policy: no-referrer\r\n"
          "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
          "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
          "frame-ancestors 'none'\r\n"
          "Connection: close\r\n\r\n";
  return head + response.body;
}

HttpResponse ConsoleApi::Answer(const HttpRequest& request) {
  const std::string& path = request.path;
  bool get = request.method == "GET";
  if (path == "/" || path == "/console.js" || path == "/console.css" || path == "/api/state") {
    if (!get) {
      return ErrorResponse(405, "use GET here");
    }
    if (path == "/api/state") {
      return State();
    }
    const ConsoleAsset& asset = ConsoleAssetAt(path);
    return {200, asset.contentType, asset.body};
  }
  const std::string prefix = "/api/";
  if (path.rfind(prefix, 0) == 0 && CONTROL_FIELDS.count(path.substr(prefix.size())) != 0) {
    if (request.method != "POST") {
      return ErrorResponse(405, "use POST here");
    }
    return Control(request, path.substr(prefix.size()));
  }
  return ErrorResponse(404, "no such page");
}

HttpResponse ConsoleApi::State() {
  FleetView view;
  std::string error;
  std::time_t now = std::time(nullptr);
  if (!engine_->LoadFleetView(now, view, error)) {
    return ErrorResponse(503, error);
  }
  return {200, JSON, FleetJson(view, !token_.empty(), now)};
}

HttpResponse ConsoleApi::Control(const HttpRequest& request, const std::string& action) {
  if (token_.empty()) {
    return ErrorResponse(403, "the controls are off: this server was started without a token");
  }
  const std::string& given = request.authorization;
  bool bearer = given.rfind(BEARER, 0) == 0;
  if (!TokenMatches(token_, bearer ? given.substr(sizeof BEARER - 1) : std::string())) {
    return ErrorResponse(401, "the token is missing or wrong");
  }
  std::map<std::string, std::string> fields;
  if (!ParseForm(request.body, fields)) {
    return ErrorResponse(400, "the form cannot be read");
  }
  ReleaseChange change;
  std::string error;
  if (!ChangeOfForm(action, fields, change, error)) {
    return ErrorResponse(400, error);
  }
  std::vector<std::string> done;
  if (!ApplyReleaseChange(*engine_, change, done, error)) {
    return ErrorResponse(error.find("has no release") != std::string::npos ? 400 : 503, error);
  }
  std::string list;
  for (const std::string& line : done) {
    list += (list.empty() ? "" : ",") + JsonString(line);
  }
  return {200, JSON, "{\"ok\":true,\"done\":[" + list + "]}"};
}
