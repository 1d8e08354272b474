// locallink: the gateway's connection with the broker on its local network.
// The host registers its handlers and runs start_client_local on a thread of
// its own; one call makes one connection.
#pragma once

#include <cstdint>
#include <string>

#include "records.h"

extern "C" {

// Handler slots; connect, message, subscribe and log must be set to start.
// uartlink exports the first four and mosq_local under the same names: in a
// process that loads both globally, the first one loaded serves both.
extern connect_handler my_connect_callback_local;
extern message_handler my_message_callback_local;
extern subscribe_handler my_subscribe_callback_local;
extern log_handler my_log_callback_local;
extern disconnect_handler my_disconnect_callback_local;
extern publish_handler my_publish_callback_local;

// The client while start_client_local runs a connection, from the moment
// the connect call has queued the CONNECT; null otherwise. Its gate is
// exported beside it as links_local_gate (data only, not for the host).
extern struct mosquitto *mosq_local;
// The user pointer that every handler receives.
extern struct userdata ud_local;

// May be called at any time: a start installs the handlers of one
// registration.
void register_collback_local(connect_handler on_connect, message_handler on_message,
                             subscribe_handler on_subscribe, log_handler on_log,
                             disconnect_handler on_disconnect, publish_handler on_publish);

// The first, fourth and fifth arguments are the host's and never read;
// `digest` is assigned the (empty) digest text of the connection.
int start_client_local(intptr_t first, const char *gwid, const char *host, intptr_t fourth,
                       intptr_t fifth, std::string &digest);

// MOSQ_ERR_INVAL (data_publish_local -1) without a client; MOSQ_ERR_NO_CONN,
// queueing nothing, while a reconnect inside the loop has no session yet or
// after a disconnect. A disconnect asked for while the start still sets up
// is held (0) and applied as soon as the connect call returns.
int data_publish_local(const char *payload, const char *topic);
int subscribe_local(const char *topic, int qos);
int unsubscribe_local(const char *topic);
int disconnect_local(void);
}
