// syscfg: the configuration store. On the host it is the text file
// $GW_ROOT/etc/syscfg, one KEY=VALUE a line. Every read sees the file as it is
// now, so a test may change it while a program runs.
#ifndef GW_PLATFORM_SYSCFG_H
#define GW_PLATFORM_SYSCFG_H

// The value of `key`, or null when the key is absent. The text returned stays
// valid for the life of the program.
const char *getsyscfg(const char *key);

// Stores `value` under `key`, replacing the file atomically.
// Returns 0, or -1 when the key is not a valid name or the file cannot be written.
int setsyscfg(const char *key, const char *value);

#endif
