/*
 * What the console answers, request by request: the page and its script
 * and style (all served from here: no outside script, font or style), the
 * fleet as JSON, and the four controls (announce, percent, halt, resume),
 * which require the token in an "Authorization: Bearer" header and take
 * their fields as a form in the body.
 *
 *   GET  /                 the page
 *   GET  /console.js, /console.css
 *   GET  /api/state        fleet_json.h
 *   POST /api/announce     lane, version, size, percent
 *   POST /api/percent      lane, percent
 *   POST /api/halt         lane
 *   POST /api/resume       lane
 *
 * A form field reaches the database only as a checked value, through the
 * same checks as the command line (control/release_changes.h), and the
 * engines bind every value as a parameter. Answers never hold the token or
 * a database password (the database is named as Describe() prints it).
 */
#pragma once

#include <memory>
#include <string>

#include "console/http_request.h"
#include "storage/storage_engine.h"

struct HttpResponse {
  int status = 200;
  std::string contentType;
  std::string body;
};

class ConsoleApi {
public:
  // `token` empty: the console only shows; its controls answer 403.
  ConsoleApi(std::unique_ptr<StorageEngine> engine, std::string token)
      : engine_(std::move(engine)), token_(std::move(token)) {}
  HttpResponse Answer(const HttpRequest& request);

private:
  HttpResponse State();
  HttpResponse Control(const HttpRequest& request, const std::string& action);

  std::unique_ptr<StorageEngine> engine_;
  std::string token_;
};

// The bytes of `response` on the wire, with the headers every answer gets
// (no caching, no sniffing, no framing, a content policy of "this server
// only"), and Connection: close.
std::string ResponseBytes(const HttpResponse& response);
// An answer of `status` with a JSON error body {"ok":false,"error":...}.
HttpResponse ErrorResponse(int status, const std::string& message);
