#include "record.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace links {

TopicList::TopicList(char **&field) : field_(field) {
  field_ = static_cast<char **>(std::calloc(1, sizeof(char *)));
}

TopicList::~TopicList() {
  // Frees the array alone; the topic text its entry points to belongs to the link.
  std::free(field_);
  field_ = nullptr;
}

namespace {
template <class Record>
void fill_common(Record &ud, mqttsinfo &info) {
  // This also wipes the topics pointer, so the record must be filled before a TopicList is
  // attached.
  std::memset(&ud, 0, sizeof ud);
  ud.flag_b = 1;
  // The record borrows these buffers, so info must outlive its use.
  ud.gwid = info.gwid;
  ud.username = info.username;
  ud.password = info.password;
  ud.topic_count = 1;
}
}  // namespace

void fill_record(userdata &ud, mqttsinfo &info) {
  fill_common(ud, info);
  ud.data_url = info.dataUrl;
  ud.fs_url = info.fsUrl;
}

void fill_record(userdata_short &ud, mqttsinfo &info) { fill_common(ud, info); }

void write_topic(char (&buffer)[100], const char *text) {
  std::memset(buffer, 0, sizeof buffer);
  std::memcpy(buffer, text, strnlen(text, sizeof buffer - 1));
}

const char *host_name(char (&name)[256]) {
  name[0] = '\0';
  (void)gethostname(name, sizeof name);
  name[sizeof name - 1] = '\0';
  return name;
}

}  // namespace links
