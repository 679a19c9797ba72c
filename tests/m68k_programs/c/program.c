/* A C test program: a sieve, a sort and a table of 32-bit arithmetic, run
   from a table of stages in the initialised data (pointers to their names,
   their code and their results in the BSS). It prints what it found and
   checks it against what it knows: the BSS starts clear, the stage table
   and the pointers in the data are as linked, the prime count below 10000
   is 1229, the sort sorted and kept every value, every quotient and
   remainder put back together gives its dividend. It returns 9 when all
   held, 10 + the number of failures when not.

   Built with VEL_BIG_TABLE, it also includes big_table.h, a table that the
   test writes (big_table of BIG_TABLE_COUNT unsigned shorts, big_words of
   BIG_WORDS_COUNT pointers into word_list), and hashes it. */
#include "velc.h"

#define SIEVE_SIZE 10000
#define SORT_COUNT 400

/* The BSS. */
static unsigned char sieve[SIEVE_SIZE];
static long numbers[SORT_COUNT];
static unsigned long results[8];
static char line[128];
static unsigned line_length;
static int failures;

/* Initialised data, with pointers into the text, the data and the BSS. */
static const char *const word_list[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};

#ifdef VEL_BIG_TABLE
#include "big_table.h"
#endif

struct pair {
    long a, b;
};
static struct pair pairs[] = {
    {123456789, 1000}, {-123456789, 1000}, {2000000000, -7},   {-2147483647, 65536},
    {65535, 65537},    {-7, -2},           {1, 3},             {0x7FFFFFFF, 0x10001},
    {-1, 1},           {305419896, -4660}, {-99999, 99998},    {0x40000000, 2},
};

static unsigned long sieve_stage(void);
static unsigned long sort_stage(void);
static unsigned long arithmetic_stage(void);
#ifdef VEL_BIG_TABLE
static unsigned long table_stage(void);
#endif

struct stage {
    const char *name;
    unsigned long (*run)(void);
    unsigned long *result;
    struct stage *next;
};
static struct stage stages[] = {
    {"sieve", sieve_stage, &results[0], &stages[1]},
    {"sort", sort_stage, &results[1], &stages[2]},
#ifdef VEL_BIG_TABLE
    {"arithmetic", arithmetic_stage, &results[2], &stages[3]},
    {"table", table_stage, &results[3], 0},
#else
    {"arithmetic", arithmetic_stage, &results[2], 0},
#endif
};
static struct stage *first_stage = &stages[0];
static const void *const bss_bounds[] = {&sieve[0], &sieve[SIEVE_SIZE - 1], &numbers[SORT_COUNT - 1], &failures};

/* Output, a line at a time. */
static void put_char(char c) {
    if (line_length < sizeof line - 3) line[line_length++] = c;
}

static void put_text(const char *s) {
    while (*s) put_char(*s++);
}

static void put_unsigned(unsigned long v) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) put_char(digits[--n]);
}

static void put_signed(long v) {
    if (v < 0) {
        put_char('-');
        put_unsigned(0ul - (unsigned long)v);
    } else {
        put_unsigned((unsigned long)v);
    }
}

static void end_line(void) {
    const char *nl = VEL_NEWLINE;
    while (*nl) line[line_length++] = *nl++;
    line[line_length] = 0;
    machine_print(line);
    line_length = 0;
}

static void check(int good, const char *what) {
    if (good) return;
    ++failures;
    put_text("FAILED: ");
    put_text(what);
    end_line();
}

/* FNV-1a over bytes. */
static unsigned long fnv(unsigned long hash, const unsigned char *p, unsigned long n) {
    while (n--) {
        hash ^= *p++;
        hash *= 16777619ul;
    }
    return hash;
}

static unsigned long sieve_stage(void) {
    unsigned long i, j, count = 0, sum = 0, last = 0;
    sieve[0] = sieve[1] = 1;
    for (i = 2; i * i < SIEVE_SIZE; ++i)
        if (!sieve[i])
            for (j = i * i; j < SIEVE_SIZE; j += i) sieve[j] = 1;
    for (i = 0; i < SIEVE_SIZE; ++i)
        if (!sieve[i]) {
            ++count;
            sum += i;
            last = i;
        }
    put_text("primes below 10000: ");
    put_unsigned(count);
    put_text(", the last ");
    put_unsigned(last);
    put_text(", their sum ");
    put_unsigned(sum);
    end_line();
    check(count == 1229 && last == 9973, "prime count");
    return count;
}

static unsigned long sort_stage(void) {
    unsigned long x = 20261218, hash = 2166136261ul;
    long sum_before = 0, sum_after = 0;
    int i, j, gap, sorted = 1;
    for (i = 0; i < SORT_COUNT; ++i) {
        x = x * 1103515245ul + 12345;
        numbers[i] = (long)(x >> 8) % 100000 - 50000;
        sum_before += numbers[i];
    }
    for (gap = SORT_COUNT / 2; gap > 0; gap /= 2)
        for (i = gap; i < SORT_COUNT; ++i) {
            long v = numbers[i];
            for (j = i; j >= gap && numbers[j - gap] > v; j -= gap) numbers[j] = numbers[j - gap];
            numbers[j] = v;
        }
    for (i = 0; i < SORT_COUNT; ++i) {
        unsigned char b[4];
        unsigned long u = (unsigned long)numbers[i];
        b[0] = (unsigned char)(u >> 24);
        b[1] = (unsigned char)(u >> 16);
        b[2] = (unsigned char)(u >> 8);
        b[3] = (unsigned char)u;
        hash = fnv(hash, b, 4);
        sum_after += numbers[i];
        if (i && numbers[i - 1] > numbers[i]) sorted = 0;
    }
    put_text("sorted ");
    put_unsigned(SORT_COUNT);
    put_text(": from ");
    put_signed(numbers[0]);
    put_text(" to ");
    put_signed(numbers[SORT_COUNT - 1]);
    put_text(", sum ");
    put_signed(sum_after);
    put_text(", hash ");
    put_unsigned(hash);
    end_line();
    check(sorted && sum_before == sum_after, "sort");
    return hash;
}

static unsigned long arithmetic_stage(void) {
    unsigned long all = 0;
    unsigned k;
    for (k = 0; k < sizeof pairs / sizeof pairs[0]; ++k) {
        const long a = pairs[k].a, b = pairs[k].b;
        const unsigned long ua = (unsigned long)a, ub = (unsigned long)b;
        const unsigned long product = ua * ub;
        const long q = a / b, r = a % b;
        const unsigned long uq = ua / ub, ur = ua % ub;
        put_signed(a);
        put_text(" ");
        put_signed(b);
        put_text(": * ");
        put_unsigned(product);
        put_text(" / ");
        put_signed(q);
        put_text(" % ");
        put_signed(r);
        put_text(" u/ ");
        put_unsigned(uq);
        put_text(" u% ");
        put_unsigned(ur);
        end_line();
        check((unsigned long)q * ub + (unsigned long)r == ua && (r == 0 || (r < 0) == (a < 0)), "signed division");
        check(uq * ub + ur == ua && ur < ub, "unsigned division");
        all += product + uq + ur;
    }
    return all;
}

#ifdef VEL_BIG_TABLE
static unsigned long table_stage(void) {
    unsigned long hash = 2166136261ul, letters = 0, i;
    for (i = 0; i < BIG_TABLE_COUNT; ++i) {
        unsigned char b[2];
        b[0] = (unsigned char)(big_table[i] >> 8);
        b[1] = (unsigned char)big_table[i];
        hash = fnv(hash, b, 2);
    }
    for (i = 0; i < BIG_WORDS_COUNT; ++i) {
        const char *w = big_words[i];
        while (*w++) ++letters;
    }
    put_text("table of ");
    put_unsigned(BIG_TABLE_COUNT);
    put_text(": hash ");
    put_unsigned(hash);
    put_text(", ");
    put_unsigned(BIG_WORDS_COUNT);
    put_text(" words of ");
    put_unsigned(letters);
    put_text(" letters");
    end_line();
    return hash;
}
#endif

int program_main(void) {
    const struct stage *s;
    unsigned long i, all = 0, stage_count = 0, clear = 1;
    /* Before anything writes to it, the BSS must be clear. */
    for (i = 0; i < SIEVE_SIZE; ++i)
        if (sieve[i]) clear = 0;
    for (i = 0; i < SORT_COUNT; ++i)
        if (numbers[i]) clear = 0;
    for (i = 0; i < sizeof results / sizeof results[0]; ++i)
        if (results[i]) clear = 0;
    if (line_length || failures) clear = 0;
    put_text("C program for the 68000");
    end_line();
    check(clear, "BSS not clear");
    check(bss_bounds[0] == (const void *)sieve && bss_bounds[1] == (const void *)(sieve + SIEVE_SIZE - 1) &&
              bss_bounds[2] == (const void *)&numbers[SORT_COUNT - 1] && bss_bounds[3] == (const void *)&failures,
          "pointers into the BSS");
    check(first_stage == stages && stages[0].run == sieve_stage && stages[1].next == &stages[2], "stage table");
    for (s = first_stage; s; s = s->next) {
        *s->result = s->run();
        all = all * 31 + *s->result;
        ++stage_count;
    }
    check(stage_count == sizeof stages / sizeof stages[0], "stage count");
    for (i = 0; i < sizeof word_list / sizeof word_list[0]; ++i) all = fnv(all, (const unsigned char *)word_list[i], 2);
    put_text("stages ");
    put_unsigned(stage_count);
    put_text(", digest ");
    put_unsigned(all);
    end_line();
    put_text(failures ? "checks failed: " : "all checks passed");
    if (failures) put_unsigned((unsigned long)failures);
    end_line();
    return failures ? 10 + (failures > 50 ? 50 : failures) : 9;
}
