// How host threads reach a library's client.
//
// The start function owns the client; host threads reach it only through the
// gate. The gate's state is one word: the handle is visible, the session is
// up (the CONNECT of the current connection is queued and no loss has been
// seen since), a start is setting up, a disconnect is held, and the number of
// operations that hold the client. An operation counts itself only while the
// handle is visible, so withdrawing the handle stops new holders at once and
// the teardown waits only for the calls that really hold the client, however
// many host threads keep calling. No mutex is held across calls into
// libmosquitto, which calls the log handler synchronously on the calling
// thread, so a handler may re-enter the operations.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct mosquitto;

namespace links {

// Data only and zero at load, so that the two local libraries, which share
// their client handle through the dynamic symbol table, share this too: the
// first library loaded serves both.
struct GateState {
  std::atomic<uint64_t> word;
  // A start of a library that uses this gate runs (one at a time).
  std::atomic<bool> running;
  // The thread that runs the start function while it runs, else 0.
  std::atomic<pthread_t> loop_thread;
  // Guards the writes of the handler slots and the start's reading of them,
  // so that a start installs the handlers of one registration.
  std::atomic<bool> registration;
};
static_assert(sizeof(pthread_t) == sizeof(unsigned long), "pthread_t is stored as a word");

class ClientGate {
 public:
  // `slot` is the library's exported handle; it and `state` stay
  // preemptible, so with interposition they may be another library's.
  ClientGate(mosquitto **slot, GateState *state) : slot_(slot), state_(state) {}

  // What an operation needs: a client, or a client whose session is up
  // (anything that puts a packet on the wire).
  enum class Need { Client, Session };

  // Holds the client for one operation; get() is null when there is none
  // (or, with Need::Session, when its session is not up: see no_session()).
  class Lease {
   public:
    Lease(ClientGate &gate, Need need);
    ~Lease();
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    mosquitto *get() const { return client_; }
    // A client exists but its session is not up: the operation would put a
    // packet ahead of the CONNECT of a reconnect.
    bool no_session() const { return no_session_; }

   private:
    ClientGate &gate_;
    mosquitto *client_ = nullptr;
    bool held_ = false;
    bool no_session_ = false;
  };

  // The start's own thread: it runs every handler of the client.
  void begin_set_up();
  bool on_loop_thread() const;
  // Makes the handle visible to host threads with the session up; called
  // once the connect call has queued the CONNECT. Applies a disconnect held
  // during the set-up (on the calling thread, the loop thread).
  void make_visible(mosquitto *client);
  // Clears the handle and waits until no operation holds the client; ends
  // the set-up phase and drops a held disconnect.
  void withdraw();

  // The session as the library's connect and disconnect handlers see it.
  void session_up();
  void session_down();

  // A disconnect requested by the host: MOSQ_ERR_INVAL with no start, held
  // (MOSQ_ERR_SUCCESS) while a start sets up, otherwise libmosquitto's. The
  // session counts as down from then on.
  int disconnect();

  GateState &state() { return *state_; }

 private:
  mosquitto **slot_;
  GateState *state_;
};

// Only one start runs at a time on a gate: its handle, record and topic
// buffers are single objects (shared by the two local libraries).
class StartToken {
 public:
  StartToken(ClientGate &gate, const char *function);
  ~StartToken();
  StartToken(const StartToken &) = delete;
  StartToken &operator=(const StartToken &) = delete;
  explicit operator bool() const { return owned_; }

 private:
  ClientGate &gate_;
  bool owned_;
};

}  // namespace links
