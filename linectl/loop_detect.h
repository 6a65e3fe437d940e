// loop_detect: the loop-current detector of one line. Every 200 ms it reads
// the line's P and N inputs from its DSP's input word (as the GPIO monitor
// last read it) and reports a line without loop current for five samples
// ("LineDiscnt") and polarity reversals ("LineRvs" the first, "PSTNCallDrop"
// each later one). It owns its timer; the channel owns the detector and
// restarts or stops it with the hook sequences.
#ifndef LINECTL_LOOP_DETECT_H
#define LINECTL_LOOP_DETECT_H

struct fxo_channel;
struct lc_timer;

enum {
    LOOP_SAMPLE_MS = 200,          // sample period [ms]
    LOOP_LOSS_SAMPLES = 5,         // samples without current that lose the line
    LOOP_REVERSAL_PAUSE_MS = 300   // the program pauses after a reversal [ms]
};

struct loop_detect {
    struct lc_timer *timer; // 200 ms, loop_detect_detect
    struct fxo_channel *ch;
    int n_input;            // "O_L%d_LOOP_N": low 4 bits the N input's bit
    int p_input;            // "O_L%d_LOOP_P": low 4 bits the P input's bit
    int n_val;              // remembered N and P, 0 or 1
    int p_val;
    int loss;               // successive samples with both inputs at 1
    int reversals;          // reversals since the line was last put on-hook
};

// Creates the detector with both remembered values 1 and starts it; null
// when memory is short (the line then works without loop detection).
struct loop_detect *loop_detect_create(struct fxo_channel *ch);
// Destroys the timer and frees the detector (null: nothing).
void loop_detect_destroy(struct loop_detect *l);
void set_loop_detect_io_params(struct loop_detect *l);
// The 200 ms sample (the argument is the detector).
void loop_detect_detect(void *l);
// Evaluates one sample of the P and N inputs.
void process_loop_detect(struct loop_detect *l, int p, int n);
// Off-hook and self test: both remembered values and the loss count 0 and
// the timer restarted.
void loop_detect_restart(struct loop_detect *l);
// On-hook: the timer stopped, both remembered values and the reversal count 0.
void loop_detect_stop(struct loop_detect *l);
// 1 when either input of the line reads 0 now; 0 otherwise, also while its
// DSP's word was not read yet. Nothing in linectl calls it.
int loop_detect_state(const struct loop_detect *l);

#endif
