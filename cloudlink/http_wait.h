// How long the upload's select loop waits in one pass, from the time-out
// that libcurl suggests (milliseconds; -1 for none). Long suggestions are cut
// to one second so the progress lines keep coming.
#pragma once

#include <sys/time.h>

namespace cloudlink {

inline timeval upload_wait(long suggested_ms) {
  timeval wait{1, 0};
  if (suggested_ms >= 0) {
    long seconds = suggested_ms / 1000;
    if (seconds <= 1) wait = timeval{seconds, (suggested_ms % 1000) * 1000};
  }
  return wait;
}

}  // namespace cloudlink
