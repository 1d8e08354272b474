// Records and handler types that the host and the three libraries share.
//
// The host's handlers are built against these layouts (x86-64, natural
// alignment), so every offset and size is pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

// The version of the libraries these headers come with, for a host to test
// when it is compiled (the build checks them against the project's version).
#define GATEWAY_LINKS_VERSION_MAJOR 1
#define GATEWAY_LINKS_VERSION_MINOR 1
#define GATEWAY_LINKS_VERSION_PATCH 0
#define GATEWAY_LINKS_VERSION "1.1.0"

// The mark of every declaration in these headers that a library exports:
// what carries it is the interface, and the libraries hide everything else.
// To a host it says only what a declaration of a library's symbol means
// anyway (default visibility), so it changes nothing in a host's build, one
// with -fvisibility=hidden included; a host that has a LINK_EXPORT of its
// own keeps it.
#ifndef LINK_EXPORT
#define LINK_EXPORT __attribute__((visibility("default")))
#endif

struct mosquitto;
struct mosquitto_message;

// Handler slot types, as libmosquitto's callback setters take them.
using connect_handler = void (*)(struct mosquitto *, void *, int);
using message_handler = void (*)(struct mosquitto *, void *, const struct mosquitto_message *);
using subscribe_handler = void (*)(struct mosquitto *, void *, int, int, const int *);
using log_handler = void (*)(struct mosquitto *, void *, int, const char *);
using disconnect_handler = void (*)(struct mosquitto *, void *, int);
using publish_handler = void (*)(struct mosquitto *, void *, int);

// Full form: `ud` of cloudlink and `ud_local` of locallink.
struct userdata {
  char **topics;
  int32_t topic_count;
  int32_t topic_qos;
  char **reserved_list;
  int32_t reserved_count;
  char *username;
  char *password;
  char *res_topic;
  char *gwid;
  char *data_url;
  char *fs_url;
  int32_t mode;
  uint8_t quiet;  // bytes, not bool: a host may write any value here
  uint8_t flag_a;
  uint8_t flag_b;
};

// Short form: `ud_uart` of uartlink, without the two URLs.
struct userdata_short {
  char **topics;
  int32_t topic_count;
  int32_t topic_qos;
  char **reserved_list;
  int32_t reserved_count;
  char *username;
  char *password;
  char *res_topic;
  char *gwid;
  int32_t mode;
  uint8_t quiet;
  uint8_t flag_a;
  uint8_t flag_b;
};

// Broker and device settings, filled from the server-info document.
struct mqttsinfo {
  char domain[100];
  char devicekey[36];
  char gwid[24];
  int32_t port;
  char username[100];
  char password[100];
  char dataUrl[100];
  char fsUrl[100];
  char digest[100];
  int32_t ssl;
  int32_t qos;
  int32_t encrypt;
};

static_assert(offsetof(userdata, topics) == 0);
static_assert(offsetof(userdata, topic_count) == 8);
static_assert(offsetof(userdata, topic_qos) == 12);
static_assert(offsetof(userdata, reserved_list) == 16);
static_assert(offsetof(userdata, reserved_count) == 24);
static_assert(offsetof(userdata, username) == 32);
static_assert(offsetof(userdata, password) == 40);
static_assert(offsetof(userdata, res_topic) == 48);
static_assert(offsetof(userdata, gwid) == 56);
static_assert(offsetof(userdata, data_url) == 64);
static_assert(offsetof(userdata, fs_url) == 72);
static_assert(offsetof(userdata, mode) == 80);
static_assert(offsetof(userdata, quiet) == 84);
static_assert(offsetof(userdata, flag_a) == 85);
static_assert(offsetof(userdata, flag_b) == 86);
static_assert(sizeof(userdata) == 88);

static_assert(offsetof(userdata_short, topics) == 0);
static_assert(offsetof(userdata_short, topic_count) == 8);
static_assert(offsetof(userdata_short, topic_qos) == 12);
static_assert(offsetof(userdata_short, reserved_list) == 16);
static_assert(offsetof(userdata_short, reserved_count) == 24);
static_assert(offsetof(userdata_short, username) == 32);
static_assert(offsetof(userdata_short, password) == 40);
static_assert(offsetof(userdata_short, res_topic) == 48);
static_assert(offsetof(userdata_short, gwid) == 56);
static_assert(offsetof(userdata_short, mode) == 64);
static_assert(offsetof(userdata_short, quiet) == 68);
static_assert(offsetof(userdata_short, flag_a) == 69);
static_assert(offsetof(userdata_short, flag_b) == 70);
static_assert(sizeof(userdata_short) == 72);

static_assert(offsetof(mqttsinfo, domain) == 0);
static_assert(offsetof(mqttsinfo, devicekey) == 100);
static_assert(offsetof(mqttsinfo, gwid) == 136);
static_assert(offsetof(mqttsinfo, port) == 160);
static_assert(offsetof(mqttsinfo, username) == 164);
static_assert(offsetof(mqttsinfo, password) == 264);
static_assert(offsetof(mqttsinfo, dataUrl) == 364);
static_assert(offsetof(mqttsinfo, fsUrl) == 464);
static_assert(offsetof(mqttsinfo, digest) == 564);
static_assert(offsetof(mqttsinfo, ssl) == 664);
static_assert(offsetof(mqttsinfo, qos) == 668);
static_assert(offsetof(mqttsinfo, encrypt) == 672);
static_assert(sizeof(mqttsinfo) == 676);

// Longest texts the start functions take, limited by the fields above.
constexpr std::size_t kMaxGatewayId = sizeof(mqttsinfo::gwid) - 1;  // 23
constexpr std::size_t kMaxBrokerHost = 99;
