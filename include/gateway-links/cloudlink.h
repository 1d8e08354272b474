// cloudlink: the gateway's cloud broker connection and its cloud HTTP
// requests. The host registers its handlers, fetches the server-info
// document with getserver_info and runs start_client on a thread of its own.
//
// Threads: start_client occupies the thread that calls it, and libmosquitto
// calls every handler on that thread (the loop thread). The MQTT operations
// may be called from the handlers or from any other host thread, also while
// a start is still setting up or already tearing down. The HTTP requests and
// the upload share one staging area: call them one at a time. No exported
// function lets an exception out; such a failure prints "<function>: out of
// memory" or "<function>: internal error" on standard error and returns -1
// (start_client, data_publish, get_digest), 4 (the HTTP requests and the
// upload), 0 (URLEncode, mycallback) or MOSQ_ERR_UNKNOWN (the other MQTT
// operations). The full tables of messages are in docs/interface.md.
#pragma once

#include <string>

#include "records.h"

extern "C" {

// Size of the response buffer that getserver_info, getdevice_fileinfo,
// send_http, upload_file and mycallback fill: a body of at most
// CLOUDLINK_RESPONSE_SIZE - 1 bytes and its terminating zero. The caller
// zero-fills it before every transfer.
enum { CLOUDLINK_RESPONSE_SIZE = 65537 };

// Handler slots, zero at load; connect, message, subscribe and log must be
// set to start. Written by register_collback; libmosquitto calls them on the
// loop thread with `ud` as the user pointer.
LINK_EXPORT extern connect_handler my_connect_callback;
LINK_EXPORT extern message_handler my_message_callback;
LINK_EXPORT extern subscribe_handler my_subscribe_callback;
LINK_EXPORT extern log_handler my_log_callback;
LINK_EXPORT extern disconnect_handler my_disconnect_callback;
LINK_EXPORT extern publish_handler my_publish_callback;

// The client while start_client runs a connection, from the moment the
// connect call has queued the CONNECT; null otherwise. Read it, never free
// it: the operations below reach it safely.
LINK_EXPORT extern struct mosquitto *mosq;
// The user pointer that every handler receives. Its text pointers are valid
// only while start_client runs; `topics[0]` is the request topic, and
// `topic_qos` is read by every data_publish, so the host may change it.
LINK_EXPORT extern struct userdata ud;

// Stores the six handlers (disconnect and publish may be null). Any thread,
// at any time: a start installs the handlers of one registration, read
// when it begins.
LINK_EXPORT void register_collback(connect_handler on_connect, message_handler on_message,
                                   subscribe_handler on_subscribe, log_handler on_log,
                                   disconnect_handler on_disconnect, publish_handler on_publish);

// The MQTT operations. Any thread, including the handlers.
//
// Without a client they return MOSQ_ERR_INVAL (data_publish: -1). While a
// reconnect inside the loop has no session yet, or after a disconnect, they
// return MOSQ_ERR_NO_CONN and queue nothing. Otherwise libmosquitto's
// result.
//
// subscribe: `topic` a subscription filter, `qos` 0 to 2.
LINK_EXPORT int subscribe(const char *topic, int qos);
LINK_EXPORT int unsubscribe(const char *topic);
// Publishes the text `payload` (its length by strlen) to `topic`, or to the
// data topic "kt/dev/gw/<gwid>/data" when `topic` is null, at QoS
// ud.topic_qos, not retained. A null payload with a client: MOSQ_ERR_INVAL
// and one line on standard error.
LINK_EXPORT int data_publish(const char *payload, const char *topic);
// Sets (QoS 1, not retained) or clears the will of the next CONNECT. From a
// handler it changes at once; from another thread it is held until the
// library's next connect or disconnect handler and applies from the first
// CONNECT after that. The result is libmosquitto's check of topic, UTF-8
// and `payload_length` bytes of `payload`.
LINK_EXPORT int setwill(const char *topic, const void *payload, int payload_length);
LINK_EXPORT int clearwill(void);
// Makes the network loop end, so that start_client tears down and returns.
// Asked for while the start still sets up: held (0) and applied as soon as
// the connect call returns.
LINK_EXPORT int disconnect_server(void);

// Runs one connection to the cloud broker on the calling thread and returns
// when it has been torn down. `server_info`: the server-info document (as
// getserver_info delivers it); `will_payload`: the will text, on
// "kt/dev/gw/<gwid>/will"; `gwid`: the gateway id, 1 to 23 characters. The
// pre-shared key and its identity come from CLOUDLINK_PSK and
// CLOUDLINK_PSK_IDENTITY (default: the process id).
// Returns -1 (nothing started): a required handler missing, `gwid` null or
// too long, a key setting out of form, another start running, or the
// document refused by get_digest; 1: a set-up step failed; 0: the connection
// was attempted and has been torn down, however it ended. One start at a
// time; every start ignores SIGCHLD and SIGPIPE for the whole process.
LINK_EXPORT int start_client(std::string &server_info, std::string &will_payload, const char *gwid);

// The HTTP requests: one at a time, on any thread. `params` is the JSON body
// (a zero-terminated text, sent as it is), `response` a zero-filled buffer
// of CLOUDLINK_RESPONSE_SIZE bytes that receives the body. Credentials for
// HTTP Digest come from CLOUDLINK_HTTP_CREDENTIAL.
// Returns 0 for status 200 (the body in `response`), 4 for a failure
// (refused arguments or settings, no connection, another status, a body
// over CLOUDLINK_RESPONSE_SIZE - 1 bytes), 5 for a time-out (20 s).
//
// getserver_info: POST to `url` with "cmd:deviceBoot"; the body is cut
// before a "\r\n0\r\n" in it.
LINK_EXPORT int getserver_info(const char *url, char *params, char *response);
// POST to CLOUDLINK_RESOURCE_BASE_URL followed by `resource_path` (together
// at most 1,023 characters; 4 when the base is unset).
LINK_EXPORT int getdevice_fileinfo(const char *resource_path, char *params, char *response);
// Uploads the file at `file_path` as a multipart form (fields "filename",
// "type", "token" from CLOUDLINK_UPLOAD_TOKEN, "deviceId" = `device_id`,
// "submit") to `url`. Returns 0 only for status 200; 4 for a failure; 5 when
// no connection comes within 20 s or the transfer stalls below one byte a
// second for CLOUDLINK_UPLOAD_STALL_S seconds (default 60).
LINK_EXPORT int upload_file(const char *file_path, const char *device_id, const char *url, char *response);
}

// Exported under their C++ names, which carry these argument types.

// Fills `info` (zeroed by the caller, its gwid set) from the server-info
// `document`. Returns 0 when the document grants access (resultCode "0"
// and a data member); -1 otherwise, with `info` untouched and one line on
// standard output. Any thread; it keeps no state.
LINK_EXPORT int get_digest(mqttsinfo *info, std::string &document);
// As getserver_info, to `url`: `request_kind` 2 posts (others make no
// request and return 4); `cmd_kind` 0 sends "cmd:deviceBoot", 1
// "cmd:connectionReset", others no cmd line. `reserved` is never read.
LINK_EXPORT int send_http(const char *url, char *params, char *response, char *reserved, int request_kind,
                          int cmd_kind);
// Form-encodes `text_len` bytes of `text` into `out`, which holds
// `out_size` + 1 bytes: letters, digits and "*-._" stay, space becomes "+",
// every other byte "%XX". Returns the characters written (then a zero
// byte), or 0 for a null pointer, a non-positive length or a triple that
// does not fit. Any thread, at any time.
LINK_EXPORT int URLEncode(const char *text, int text_len, char *out, int out_size);
// libcurl's write function for the response buffer `dest`: appends `size` *
// `count` bytes of `data` to the text already there and returns that count;
// refuses (returns 0) a chunk that would take the body past
// CLOUDLINK_RESPONSE_SIZE - 1 bytes, and marks that by writing the integer
// 1 into the buffer's first four bytes. Called by libcurl on the thread of
// the transfer.
LINK_EXPORT unsigned long mycallback(void *data, unsigned long size, unsigned long count, void *dest);
