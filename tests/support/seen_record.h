// What a connect handler sees of a link's full record: its fields, and
// copies of the texts they point at, which live only while the run does.
#pragma once

#include <string>

#include "records.h"

namespace testing_support {

struct SeenRecord {
  userdata seen{};
  std::string topic, res_topic, gwid, username, password, data_url, fs_url;

  void capture(const userdata &u) {
    seen = u;
    topic = u.topics[0];
    res_topic = u.res_topic;
    gwid = u.gwid;
    username = u.username;
    password = u.password;
    data_url = u.data_url;
    fs_url = u.fs_url;
  }
};

}  // namespace testing_support
