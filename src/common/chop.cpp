#include "chop.h"

#include <cctype>
#include <cstring>

char *chop(char *text)
{
    if (!text)
        return text;
    size_t n = strlen(text);
    while (n > 0 && isspace((unsigned char)text[n - 1]))
        text[--n] = '\0';
    while (*text && isspace((unsigned char)*text))
        text++;
    return text;
}
