// locallink: the gateway's connection with the broker on its local network.
// The host registers its handlers and runs start_client_local on a thread of
// its own; one call makes one connection.
//
// Threads: start_client_local occupies the thread that calls it, and
// libmosquitto calls every handler on that thread (the loop thread). The
// operations may be called from the handlers or from any other host thread,
// also while a start is still setting up or already tearing down. No
// exported function lets an exception out; such a failure prints
// "<function>: out of memory" or "<function>: internal error" on standard
// error and returns -1 (start_client_local, data_publish_local) or
// MOSQ_ERR_UNKNOWN (the other operations). The full tables of messages are
// in docs/interface.md.
#pragma once

#include <cstdint>
#include <string>

#include "records.h"

extern "C" {

// Handler slots, zero at load; connect, message, subscribe and log must be
// set to start. libmosquitto calls them on the loop thread with `ud_local`
// as the user pointer. uartlink exports the first four and mosq_local under
// the same names: in a process that loads both globally, the first one
// loaded serves both.
LINK_EXPORT extern connect_handler my_connect_callback_local;
LINK_EXPORT extern message_handler my_message_callback_local;
LINK_EXPORT extern subscribe_handler my_subscribe_callback_local;
LINK_EXPORT extern log_handler my_log_callback_local;
LINK_EXPORT extern disconnect_handler my_disconnect_callback_local;
LINK_EXPORT extern publish_handler my_publish_callback_local;

// The client while start_client_local runs a connection, from the moment
// the connect call has queued the CONNECT; null otherwise. Read it, never
// free it: the operations below reach it safely. Its gate is exported
// beside it as links_local_gate (data only, not for the host).
LINK_EXPORT extern struct mosquitto *mosq_local;
// The user pointer that every handler receives. Its text pointers are valid
// only while start_client_local runs; `topics[0]` is the request topic
// "gw/tesmorcc", and `topic_qos` is read by every data_publish_local.
LINK_EXPORT extern struct userdata ud_local;

// Stores the six handlers (disconnect and publish may be null). Any thread,
// at any time: a start installs the handlers of one registration.
LINK_EXPORT void register_collback_local(connect_handler on_connect, message_handler on_message,
                                         subscribe_handler on_subscribe, log_handler on_log,
                                         disconnect_handler on_disconnect, publish_handler on_publish);

// Runs one connection to port 1883 of `host` (1 to 99 characters) for the
// gateway `gwid` (1 to 23 characters) on the calling thread: keep-alive
// 10 s, client id "mosqsub/<pid>-<host name>" (at most 23 characters), a
// will on "gw/will". The first, fourth and fifth arguments are the host's
// and never read; `digest` is assigned the (empty) digest text of the
// connection.
// Returns -1 (nothing started): a required handler missing, a text null or
// too long, another start running; 1: a set-up step failed; otherwise,
// after the teardown and a one-second pause, 0 (the pause's result: not 0
// only when a signal cut it short). One start at a time; every start
// ignores SIGCHLD and SIGPIPE for the whole process.
LINK_EXPORT int start_client_local(intptr_t first, const char *gwid, const char *host, intptr_t fourth,
                                   intptr_t fifth, std::string &digest);

// The operations. Any thread, including the handlers.
//
// Without a client they return MOSQ_ERR_INVAL (data_publish_local: -1).
// While a reconnect inside the loop has no session yet, or after a
// disconnect, MOSQ_ERR_NO_CONN, queueing nothing. Otherwise libmosquitto's
// result.
//
// Publishes the text `payload` (its length by strlen) to `topic` (no
// default: a null topic gets libmosquitto's refusal) at QoS
// ud_local.topic_qos, not retained. A null payload with a client:
// MOSQ_ERR_INVAL and one line on standard error.
LINK_EXPORT int data_publish_local(const char *payload, const char *topic);
// `topic` a subscription filter, `qos` 0 to 2.
LINK_EXPORT int subscribe_local(const char *topic, int qos);
LINK_EXPORT int unsubscribe_local(const char *topic);
// Makes the network loop end, so that start_client_local tears down and
// returns. Asked for while the start still sets up: held (0) and applied as
// soon as the connect call returns.
LINK_EXPORT int disconnect_local(void);
}
