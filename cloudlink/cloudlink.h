// cloudlink: the gateway's cloud broker connection and its cloud HTTP
// requests. The host registers its handlers, fetches the server-info
// document with getserver_info and runs start_client on a thread of its own.
#pragma once

#include <string>

#include "records.h"

extern "C" {

// Handler slots; connect, message, subscribe and log must be set to start.
extern connect_handler my_connect_callback;
extern message_handler my_message_callback;
extern subscribe_handler my_subscribe_callback;
extern log_handler my_log_callback;
extern disconnect_handler my_disconnect_callback;
extern publish_handler my_publish_callback;

// The client while start_client runs a connection, from the moment the
// connect call has queued the CONNECT; null otherwise.
extern struct mosquitto *mosq;
// The user pointer that every handler receives.
extern struct userdata ud;

// May be called at any time: a start installs the handlers of one
// registration, read when it begins.
void register_collback(connect_handler on_connect, message_handler on_message,
                       subscribe_handler on_subscribe, log_handler on_log,
                       disconnect_handler on_disconnect, publish_handler on_publish);
// The operations return MOSQ_ERR_INVAL (data_publish -1) without a client,
// and MOSQ_ERR_NO_CONN, queueing nothing, while a reconnect inside the loop
// has no session yet or after a disconnect.
int subscribe(const char *topic, int qos);
int unsubscribe(const char *topic);
int data_publish(const char *payload, const char *topic);
// The will changes only on the loop thread: at once from a handler; from
// another thread it is held until the library's next connect or disconnect
// handler, and applies from the first CONNECT after that (the result is
// libmosquitto's check of topic, UTF-8 and length).
int setwill(const char *topic, const void *payload, int payload_length);
int clearwill(void);
// Asked for while the start still sets up: held (0), applied as soon as
// the connect call returns.
int disconnect_server(void);

int start_client(std::string &server_info, std::string &will_payload, const char *gwid);

int getserver_info(const char *url, char *params, char *response);
int getdevice_fileinfo(const char *resource_path, char *params, char *response);
int upload_file(const char *file_path, const char *device_id, const char *url, char *response);
}

// Exported under their C++ names, which carry these argument types.
int get_digest(mqttsinfo *info, std::string &document);
int send_http(const char *url, char *params, char *response, char *reserved, int request_kind,
              int cmd_kind);
int URLEncode(const char *text, int text_len, char *out, int out_size);
unsigned long mycallback(void *data, unsigned long size, unsigned long count, void *dest);
