/*
 * Reading the console's HTTP requests (see http_request.h).
 */
#include "console/http_request.h"

#include <cctype>

namespace {

constexpr char HEAD_END[] = "\r\n\r\n";
constexpr size_t CONTENT_LENGTH_DIGITS_MAX = 6;  // more than HTTP_BODY_MAX needs

std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return "";
  }
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// "GET /path?query HTTP/1.1"
bool ParseRequestLine(const std::string& line, HttpRequest& request) {
  size_t first = line.find(' ');
  size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos || first == 0 || line.find(' ', second + 1) != std::string::npos) {
    return false;
  }
  request.method = line.substr(0, first);
  std::string target = line.substr(first + 1, second - first - 1);
  std::string version = line.substr(second + 1);
  if (target.empty() || target[0] != '/' || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return false;
  }
  size_t question = target.find('?');
  request.path = target.substr(0, question);
  request.query = question == std::string::npos ? "" : target.substr(question + 1);
  return true;
}

// The headers between the request line and the blank line; `length` gets
// Content-Length (0 when absent).
bool ParseHeaders(const std::string& head, size_t from, HttpRequest& request, size_t& length,
                  int& status) {
  length = 0;
  bool lengthSeen = false;
  bool hostSeen = false;
  while (from < head.size()) {
    size_t end = head.find("\r\n", from);
    std::string line = head.substr(from, end == std::string::npos ? std::string::npos : end - from);
    from = end == std::string::npos ? head.size() : end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return false;
    }
    std::string name = Lower(line.substr(0, colon));
    std::string value = Trimmed(line.substr(colon + 1));
    if (name == "content-length") {
      if (lengthSeen || value.empty() || value.size() > CONTENT_LENGTH_DIGITS_MAX ||
          value.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      lengthSeen = true;
      length = std::stoul(value);
      if (length > HTTP_BODY_MAX) {
        status = 413;
        return false;
      }
    } else if (name == "transfer-encoding") {
      status = 501;  // no chunked bodies: a form has a length
      return false;
    } else if (name == "host") {
      if (hostSeen) {
        return false;
      }
      hostSeen = true;
      request.host = value;
    } else if (name == "authorization") {
      request.authorization = value;
    }
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool Decode(const std::string& text, std::string& decoded) {
  decoded.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] != '%') {
      decoded += text[i];
    } else {
      // Two hex digits must follow, inside the text.
      if (text.size() - i < 3) {
        return false;
      }
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) {
        return false;
      }
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return true;
}

}  // namespace

ParseOutcome ParseHttpRequest(const std::string& bytes, HttpRequest& request, int& status) {
  request = HttpRequest{};
  status = 400;
  size_t headEnd = bytes.find(HEAD_END);
  if (headEnd == std::string::npos) {
    if (bytes.size() >= HTTP_HEAD_MAX) {
      status = 431;
      return ParseOutcome::Bad;
    }
    return ParseOutcome::Incomplete;
  }
  if (headEnd + 4 > HTTP_HEAD_MAX) {
    status = 431;
    return ParseOutcome::Bad;
  }
  std::string head = bytes.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  size_t length = 0;
  if (!ParseRequestLine(head.substr(0, lineEnd), request) ||
      !ParseHeaders(head, lineEnd == std::string::npos ? head.size() : lineEnd + 2, request,
                    length, status)) {
    return ParseOutcome::Bad;
  }
  size_t bodyStart = headEnd + 4;
  if (bytes.size() - bodyStart < length) {
    return ParseOutcome::Incomplete;
  }
  request.body = bytes.substr(bodyStart, length);
  return ParseOutcome::Complete;
}

bool ParseForm(const std::string& text, std::map<std::string, std::string>& fields) {
  fields.clear();
  size_t from = 0;
  while (from <= text.size() && !text.empty()) {
    size_t end = text.find('&', from);
    std::string pair = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    size_t equals = pair.find('=');
    std::string name, value;
    if (!Decode(pair.substr(0, equals), name) || name.empty() ||
        !Decode(equals == std::string::npos ? "" : pair.substr(equals + 1), value) ||
        fields.count(name) != 0 || fields.size() == FORM_FIELDS_MAX) {
      return false;
    }
    fields[name] = value;
    if (end == std::string::npos) {
      break;
    }
    from = end + 1;
  }
  return true;
}
