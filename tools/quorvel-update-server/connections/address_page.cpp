/*
 * The public address page (see address_page.h).
 */
#include "connections/address_page.h"

namespace {

std::string EscapeHtml(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
    case '<': escaped += "&lt;"; break;
    case '>': escaped += "&gt;"; break;
    case '&': escaped += "&amp;"; break;
    case '"': escaped += "&quot;"; break;
    default: escaped += c;
    }
  }
  return escaped;
}

std::string Response(const char* status, const std::string& body) {
  return std::string("HTTP/1.1 ") + status +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

PageRequest ClassifyPageRequest(const std::string& received) {
  size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    return received.size() > PAGE_REQUEST_MAX ? PageRequest::Bad : PageRequest::Incomplete;
  }
  if (headEnd > PAGE_REQUEST_MAX) {
    return PageRequest::Bad;
  }
  std::string line = received.substr(0, received.find("\r\n"));
  size_t firstSpace = line.find(' ');
  size_t lastSpace = line.rfind(' ');
  if (firstSpace == std::string::npos || lastSpace == firstSpace ||
      line.compare(lastSpace + 1, 7, "HTTP/1.") != 0) {
    return PageRequest::Bad;
  }
  std::string method = line.substr(0, firstSpace);
  std::string target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  if (method != "GET") {
    return PageRequest::Bad;
  }
  std::string path = target.substr(0, target.find('?'));
  return path == "/address" ? PageRequest::Address : PageRequest::NotFound;
}

std::string PageResponse(PageRequest request, const std::string& address) {
  switch (request) {
  case PageRequest::Address:
    return Response("200 OK",
                    "<!DOCTYPE html>\n<html><head><title>Your address</title></head>\n"
                    "<body><dl><dt>Your public address</dt><dd class=\"fz24\">" +
                        EscapeHtml(address) + "</dd></dl></body></html>\n");
  case PageRequest::NotFound:
    return Response("404 Not Found", "<html><body>Not found</body></html>\n");
  default:
    return Response("400 Bad Request", "<html><body>Bad request</body></html>\n");
  }
}
