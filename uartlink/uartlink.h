// uartlink: the serial-side process's connection with the local broker.
// start_client_uart never gives a connection up: five seconds after every
// end it connects again, and it returns only when a set-up step fails.
#pragma once

#include "records.h"

extern "C" {

// Handler slots; connect, message, subscribe and log must be set to start.
// They and mosq_local carry locallink's names: in a process that loads both
// libraries globally, the first one loaded serves both.
extern connect_handler my_connect_callback_local;
extern message_handler my_message_callback_local;
extern subscribe_handler my_subscribe_callback_local;
extern log_handler my_log_callback_local;
extern publish_handler my_publish_callback_uart;

// The client while a cycle runs its connection, from the moment the connect
// call has queued the CONNECT; null during the set-up and the wait. Its gate
// is exported beside it as links_local_gate (data only, not for the host).
extern struct mosquitto *mosq_local;
// The user pointer that every handler receives (short form).
extern struct userdata_short ud_uart;

// May be called at any time: every cycle installs the handlers of one
// registration.
void register_collback_uart(connect_handler on_connect, message_handler on_message,
                            subscribe_handler on_subscribe, log_handler on_log, publish_handler on_publish);

// -1: no handlers, a second start, or a text that does not fit; 1: a
// set-up step failed. Does not return while cycles succeed.
int start_client_uart(const char *gwid, const char *host);

// As the local link's operations: MOSQ_ERR_NO_CONN while a reconnect has no
// session yet; a disconnect during a cycle's set-up is held.
int publishFromUart(const char *payload, const char *topic);
int subscribe_uart(const char *topic, int qos);
int unsubscribe_uart(const char *topic);
int disconnect_uart(void);
}
