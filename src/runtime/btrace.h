// btrace: a debugging aid that walks the saved frame pointers of the calling
// thread and names the functions from the program's own symbol table. Nothing
// in sip-agent calls it; it is there for debugging builds.
#ifndef GW_RUNTIME_BTRACE_H
#define GW_RUNTIME_BTRACE_H

// Reads the function symbols of the running executable ("/proc/%u/exe").
// 0, or -1 when the file cannot be read.
int btrace_init(void);
// Up to `max` return addresses of the callers; the count.
int btrace(void **addrs, int max);
// The same, as function names ("????" for an unknown address); the count.
int btrace_symbols(const char **names, int max);
// Name of the function whose range holds `addr`, or "????".
const char *addr_to_name(void *addr);

#endif
