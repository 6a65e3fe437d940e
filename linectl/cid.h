// cid: caller ID sent as FSK between the rings. It switches the DSP's
// caller-ID receiver on and off, gathers a message from the chunks the DSP
// delivers in the accumulator that all lines share (thrown away when it
// stays incomplete for a second), and parses it in the single-data-message
// (SDMF) and multiple-data-message (MDMF) formats into a cid_record. Caller
// ID sent as DTMF is collected by the channel and ends in the same record.
#ifndef LINECTL_CID_H
#define LINECTL_CID_H

struct fxo_channel;

enum {
    CID_DATE_LEN = 32,     // date and time, NUL included [bytes]
    CID_NAME_LEN = 64,     // name, NUL included [bytes]
    CID_NUMBER_LEN = 64,   // number, NUL included [bytes]
    CID_BUF_LEN = 256,     // the shared accumulator [bytes]
    CID_CHUNK_MAX = 120,   // data bytes one event record can carry
    CID_CLEAN_MS = 1000,   // an incomplete message is thrown away after this [ms]
    CID_REARM_PAUSE_MS = 100, // between the two settings after a message [ms]
    CID_SDMF = 0x04,       // message types
    CID_MDMF = 0x80,
    CID_SDMF_DATE = 8,     // date and time digits of an SDMF message
    CID_PARAM_DATE = 1,    // MDMF parameter types
    CID_PARAM_NUMBER = 2,
    CID_PARAM_NAME = 7
};

// Chunk flags of a caller-ID event record.
enum {
    CID_MORE = 0, // more chunks follow
    CID_LAST = 1  // the last chunk; 2 or more: an end without data
};

// Request on "/dev/vpdspctl%d": the caller-ID receiver (6 bytes).
enum : unsigned long { VPDSP_CID_RX = 0x4004563E };

struct cid_record {
    char date[CID_DATE_LEN];     // SDMF: month, day, hour, minute; MDMF: parameter 1
    char name[CID_NAME_LEN];     // MDMF parameter 7
    char number[CID_NUMBER_LEN]; // SDMF number field, MDMF parameter 2, or the DTMF digits
};

// Switches the line's receiver on (1) or off (0); a request goes to the DSP
// only when the state differs from the one remembered for the line.
void fsk_detector(struct fxo_channel *ch, int on);
// Empties the accumulator and sends one receiver setting: byte 0 `mode`,
// byte 1 `value` - 1, bytes 2 and 3, byte 4 `enable`, byte 5 zero. The
// request's result.
int vpRcvCidEnable(int fd, int mode, int value, int b2, int b3, int enable);
// One caller-ID chunk of a line's DSP: 1 when it completed a record.
int vpDspEventRcvCid(int fd, int flag, int len, const unsigned char *data, struct cid_record *rec);
// The accumulator's part of a chunk: appends it, and parses the message at
// a flag other than 0; 1 when that made a record. No device request.
int cid_take_chunk(int flag, int len, const unsigned char *data, struct cid_record *rec);
// After the last chunk: re-arms the receiver; 0 or -1.
int process_last_pack(int fd, int flag);
// Clean-up timer: empties the accumulator.
void clean_cid_buf(void *arg);
// Parses one message: 1 with the record filled, -1 when it is dropped.
int vpCidParse(const unsigned char *msg, int len, struct cid_record *rec);
int sdmf_parser(const unsigned char *msg, int len, struct cid_record *rec);
int mdmf_parser(const unsigned char *msg, int len, struct cid_record *rec);

// Bytes in the accumulator now.
int cid_buf_count(void);
// Empties the accumulator and destroys its clean-up timer (exit, tests).
void cid_release(void);

#endif
