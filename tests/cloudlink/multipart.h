// The parts of a multipart/form-data body as the upload tests read them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace upload_test {

struct FormPart {
  std::string name;
  std::string content;
  bool operator==(const FormPart &other) const { return name == other.name && content == other.content; }
};
inline void PrintTo(const FormPart &part, std::ostream *os) {
  // A file's content would flood the message: short contents only.
  *os << part.name << ": ";
  if (part.content.size() <= 64) *os << '"' << part.content << '"';
  else *os << part.content.size() << " bytes";
}

// The parts in order, or none when the body is not a well-formed form: it
// opens with its delimiter line and its closing delimiter ends it, so a
// form cut short or with bytes after its end is caught.
inline std::vector<FormPart> parse_form(const std::string &body) {
  std::vector<FormPart> parts;
  const std::string delimiter = "\r\n" + body.substr(0, body.find("\r\n"));
  std::size_t at = delimiter.size() - 2;
  while (at + 2 <= body.size() && body.compare(at, 2, "--") != 0) {
    const std::size_t head_end = body.find("\r\n\r\n", at);
    const std::size_t next = body.find(delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) return {};
    const std::string head = body.substr(at + 2, head_end - at - 2);
    const std::size_t name_at = head.find("name=\"") + 6;
    parts.push_back({head.substr(name_at, head.find('"', name_at) - name_at),
                     body.substr(head_end + 4, next - head_end - 4)});
    at = next + delimiter.size();
  }
  if (body.compare(at, 4, "--\r\n") != 0 || at + 4 != body.size()) return {};
  return parts;
}

}  // namespace upload_test
