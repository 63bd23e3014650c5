/* An app whose main is C, with a small C++ layer (zek_echo.cc) over zekcore, linked by
   gcc with the static library:

     g++ -std=c++17 -c zek_echo.cc $(pkg-config --cflags zekcore_static)
     gcc main.c zek_echo.o $(pkg-config --libs zekcore_static) -o c_app

   c_app <kcp|websocket> <server_ip> <port> logs in, sends one text and waits for its
   echo; 0 once it came. */
#include <stdio.h>

#include "zek_echo.h"

int main(int argc, char** argv) {
  char params[512];
  const char* text = "{\"text\":\"hello from C\"}";
  if (argc != 4) {
    fprintf(stderr, "usage: %s <kcp|websocket> <server_ip> <port>\n", argv[0]);
    return 2;
  }
  snprintf(params, sizeof params,
           "{\"connection_type\":\"%s\",\"server_ip\":\"%s\",\"server_port_kcp\":%s,"
           "\"server_port_ws\":%s,\"server_port_wss\":%s,\"account_id\":\"c_app\","
           "\"app_id\":\"c_app\",\"device_type\":\"linux\",\"token\":\"token\","
           "\"deviceid\":\"c_app-device\"}",
           argv[1], argv[2], argv[3], argv[3], argv[3]);
  if (zek_echo(params, text, 15) != 0) {
    puts("no echo");
    return 1;
  }
  puts("echoed");
  return 0;
}
