// Setting up the `userdata` record and the topic buffers of a connection.
#pragma once

#include <string>

#include "records.h"

namespace links {

// The record's one-entry topic list; freed, and the record's field nulled,
// when the object goes.
class TopicList {
 public:
  explicit TopicList(char **&field);
  ~TopicList();
  TopicList(const TopicList &) = delete;
  TopicList &operator=(const TopicList &) = delete;
  explicit operator bool() const { return field_ != nullptr; }

 private:
  char **&field_;
};

// Zeroes the record and points it at the settings record; `mode` and the
// topics are the caller's next steps.
void fill_record(userdata &ud, mqttsinfo &info);
void fill_record(userdata_short &ud, mqttsinfo &info);

// Clears a 100-byte topic buffer and writes `text` into it.
void write_topic(char (&buffer)[100], const char *text);

// The machine's host name as the local links read it, in `name`: an empty
// text when gethostname fails, never more than 255 characters.
const char *host_name(char (&name)[256]);

}  // namespace links
