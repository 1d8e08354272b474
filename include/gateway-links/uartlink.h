// uartlink: the serial-side process's connection with the local broker.
// start_client_uart never gives a connection up: five seconds after every
// end it connects again, and it returns only when a set-up step fails.
//
// Threads: start_client_uart occupies the thread that calls it, and
// libmosquitto calls every handler on that thread (the loop thread). The
// operations may be called from the handlers or from any other host thread,
// also during a cycle's set-up, teardown or wait. No exported function lets
// an exception out; such a failure prints "<function>: out of memory" or
// "<function>: internal error" on standard error and returns -1
// (start_client_uart, publishFromUart) or MOSQ_ERR_UNKNOWN (the other
// operations). The full tables of messages are in docs/interface.md.
#pragma once

#include "records.h"

extern "C" {

// Handler slots, zero at load; connect, message, subscribe and log must be
// set to start; there is no disconnect slot. libmosquitto calls them on the
// loop thread with `ud_uart` as the user pointer. They and mosq_local carry
// locallink's names: in a process that loads both libraries globally, the
// first one loaded serves both.
LINK_EXPORT extern connect_handler my_connect_callback_local;
LINK_EXPORT extern message_handler my_message_callback_local;
LINK_EXPORT extern subscribe_handler my_subscribe_callback_local;
LINK_EXPORT extern log_handler my_log_callback_local;
LINK_EXPORT extern publish_handler my_publish_callback_uart;

// The client while a cycle runs its connection, from the moment the connect
// call has queued the CONNECT; null during the set-up and the wait. Read
// it, never free it. Its gate is exported beside it as links_local_gate
// (data only, not for the host).
LINK_EXPORT extern struct mosquitto *mosq_local;
// The user pointer that every handler receives (short form). Its text
// pointers are valid only while a cycle runs; `topics[0]` is the request
// topic "gw/tesmorcc", and `topic_qos` is read by every publishFromUart.
LINK_EXPORT extern struct userdata_short ud_uart;

// Stores the five handlers (publish may be null). Any thread, at any time:
// every cycle installs the handlers of one registration.
LINK_EXPORT void register_collback_uart(connect_handler on_connect, message_handler on_message,
                                        subscribe_handler on_subscribe, log_handler on_log, publish_handler on_publish);

// Connects to port 1883 of `host` (1 to 99 characters) for the gateway
// `gwid` (1 to 23 characters) on the calling thread, as locallink does but
// with the will on "up/uart/will"; both texts are read again at every
// cycle. After every end of a connection (a failed connect,
// disconnect_uart, a lost connection) it tears down, waits 5 s and connects
// again. Returns only -1 (a required handler missing, a text null or too
// long, another start running) or 1 (a set-up step failed). Every cycle
// ignores SIGCHLD and SIGPIPE for the whole process.
LINK_EXPORT int start_client_uart(const char *gwid, const char *host);

// The operations. Any thread, including the handlers.
//
// Without a client (also during the 5 s wait) they return MOSQ_ERR_INVAL
// (publishFromUart: -1). While a reconnect has no session yet,
// MOSQ_ERR_NO_CONN, queueing nothing. Otherwise libmosquitto's result.
//
// Publishes the text `payload` (its length by strlen) to `topic` at QoS
// ud_uart.topic_qos, not retained, and prints "data_publish_local
// res=<result>" on standard output for every publish that reached a
// client. A null payload with a client: MOSQ_ERR_INVAL and one line on
// standard error.
LINK_EXPORT int publishFromUart(const char *payload, const char *topic);
// `topic` a subscription filter, `qos` 0 to 2.
LINK_EXPORT int subscribe_uart(const char *topic, int qos);
LINK_EXPORT int unsubscribe_uart(const char *topic);
// Ends the current connection only: the link connects again 5 s later. A
// disconnect asked for during a cycle's set-up is held (0) and applied as
// soon as the connect call returns.
LINK_EXPORT int disconnect_uart(void);
}
