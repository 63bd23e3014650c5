/* The C app's way into zekcore, whose header is C++: one echo, behind a C function. */
#ifndef ZEK_ECHO_H_
#define ZEK_ECHO_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the core, logs in with the JSON parameter text, sends `text`, waits up to
   `seconds` for the login and as long for the server to send the text back, then
   disconnects and shuts the core down. 0 once the echo came. */
int zek_echo(const char* params, const char* text, int seconds);

#ifdef __cplusplus
}
#endif

#endif /* ZEK_ECHO_H_ */
