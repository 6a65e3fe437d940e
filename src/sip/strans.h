// strans: every server transaction ends. The SIP stack ends a server
// transaction only after its final answer; one that no handler answers would
// live for ever, and a flood of such requests would grow memory without
// bound. Each server transaction is therefore removed at the latest
// 64 x T1 (retransmit_t1) after its last request or answer, as timer J ends
// an answered one. The deadline lives in the transaction's reserved4 slot
// (nothing else may use it); one timer of the timer list waits for the
// earliest deadline. An INVITE server transaction that a call still holds
// is the call's to end (its no-answer time-out): its deadline moves on.
#ifndef GW_SIP_STRANS_H
#define GW_SIP_STRANS_H

#include "sip/sipstack.h"

#include <cstdint>

struct phone;

#define STRANS_LIFE_T1 64 // life of an idle server transaction [T1]

// A request created or joined a server transaction, or the transaction sent
// an answer: its deadline starts again. Needs the transaction's instance
// (the application record); other transaction kinds are left alone.
void strans_touch(osip_transaction_t *tr);
// Timer callback (argument the phone): removes the server transactions
// whose deadline passed and arms itself for the next deadline. Always 0.
int strans_expire(void *phone);
// Life of an idle server transaction now [ms].
int64_t strans_life_ms(void);

#endif
