// net_int: what the modules of src/net share among themselves: the steps of
// the SIP transport behind its socket callbacks. Not for use outside src/net
// (its unit tests and fuzz targets aside).
#ifndef GW_NET_NET_INT_H
#define GW_NET_NET_INT_H

struct ksock;

// transport.cpp: sends the datagram at the head of the socket's queue. 0
// after sending, dropping, or with an empty queue; -1 after a failure other
// than EINTR and EAGAIN ("send error:%s").
int transport_send(struct ksock *sock);
// Receives one datagram and runs it through the filters into the stack.
// -1 after a receive failure or a refused fast-cipher datagram, else 0.
int transport_recv(struct ksock *sock);
int transport_error(struct ksock *sock);

// 1 when the spam filter is on and the text matches the pattern, else 0.
int transport_spam_filter(const char *text);
// Compiles gs_spam_pattern into gt_regex; -1 after "compile spam pattern
// error" (the spam filter is then turned off).
int transport_compile_spam(void);

#endif
