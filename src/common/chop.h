// chop: the one text helper that sip-agent and linectl share.
#ifndef GW_COMMON_CHOP_H
#define GW_COMMON_CHOP_H

// Trims white space (as isspace sees it) at both ends of a text in place:
// trailing blanks become NUL, and the result points at the first non-blank
// character. An all-blank text becomes empty; a null text gives null.
char *chop(char *text);

#endif
