/* Calls each function that wine_gaps/ fills, through the prefix's own
 * DLLs as an extension would reach them, and prints what each gave, one
 * "name: value" line each. Run as python.exe, a program the fills are
 * turned on for. */
#include <windows.h>
#include <oleauto.h>
#include <stdio.h>

/* Element 0 of part is the real half and element 1 the imaginary half. These structs go by value
   across the DLL boundary, so their size and layout must match what the CRT's complex exports
   expect. */
typedef struct { float part[2]; } ucrt_fcomplex;
typedef struct { double part[2]; } ucrt_dcomplex;
typedef HRESULT(WINAPI *variant_to_string)(const VARIANT *, WCHAR *, UINT);
typedef BOOL(WINAPI *process_prng)(BYTE *, SIZE_T);
typedef float (*fcomplex_part)(ucrt_fcomplex);
typedef double (*dcomplex_part)(ucrt_dcomplex);
typedef ucrt_dcomplex (*dcomplex_conjugate)(ucrt_dcomplex);
typedef ucrt_dcomplex (*dcomplex_function)(ucrt_dcomplex);
typedef ucrt_fcomplex (*fcomplex_function)(ucrt_fcomplex);
typedef ucrt_dcomplex (*dcomplex_power)(ucrt_dcomplex, ucrt_dcomplex);
typedef ucrt_fcomplex (*fcomplex_power)(ucrt_fcomplex, ucrt_fcomplex);
typedef double (*dcomplex_real)(ucrt_dcomplex);
typedef float (*fcomplex_real)(ucrt_fcomplex);

/* NULL stands for both a DLL that will not load and an export that is absent. The module is not
   freed, so the returned pointer stays valid for the rest of the run. */
static FARPROC find(const wchar_t *dll, const char *name)
{
    HMODULE module = LoadLibraryW(dll);
    return module ? GetProcAddress(module, name) : NULL;
}

/* Each complex function of double, float and long double (a double, as
 * MSVC has it) on the same argument, as numpy's loops reach them. */
static void complex_functions(void)
{
    static const char *names[] = {"ccos", "ccosh", "cexp", "csin", "csinh", "ctan", "ctanh"};
    char name[16];
    /* With a real part of 30, cosh and sinh reach about 5.3e12 while ctanh flattens to about 1
       with an imaginary part near 1.7e-26, so a formula that divides big intermediates would show
       its error here. */
    ucrt_dcomplex d = {{0.5, -1.25}}, large = {{30.0, 0.75}};
    ucrt_fcomplex f = {{0.5f, -1.25f}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
        /* Casting by way of void (*)(void) keeps GCC from warning about incompatible function
           types; the same step recurs at the other lookups. */
        dcomplex_function of_d = (dcomplex_function)(void (*)(void))find(L"ucrtbase.dll",
                                                                          names[i]);
        ucrt_dcomplex r = of_d(d);
        /* 17 significant digits identify a double exactly, and the 9 used for float results do the
           same for a float, so even a last-bit difference shows in the output. */
        printf("%s: %.17g %.17g\n", names[i], r.part[0], r.part[1]);
        /* The suffix builds the variant's name: "ccos" gives "ccosl" here and "ccosf" below. The
           longest, "ctanhf", takes 7 of the 16 bytes. */
        snprintf(name, sizeof name, "%sl", names[i]);
        r = ((dcomplex_function)(void (*)(void))find(L"ucrtbase.dll", name))(d);
        printf("%s: %.17g %.17g\n", name, r.part[0], r.part[1]);
        snprintf(name, sizeof name, "%sf", names[i]);
        ucrt_fcomplex g = ((fcomplex_function)(void (*)(void))find(L"ucrtbase.dll", name))(f);
        printf("%s: %.9g %.9g\n", name, g.part[0], g.part[1]);
        r = of_d(large);
        printf("%s large: %.17g %.17g\n", names[i], r.part[0], r.part[1]);
    }
    /* A zero base gets its own cases because the usual exp(power * log(base)) would need the
       logarithm of 0. */
    ucrt_dcomplex base = {{1.5, 0.5}}, power = {{0.75, -0.25}}, zero = {{0, 0}};
    dcomplex_power cpow_ = (dcomplex_power)(void (*)(void))find(L"ucrtbase.dll", "cpow");
    ucrt_dcomplex p = cpow_(base, power), p0 = cpow_(zero, power), p00 = cpow_(zero, zero);
    printf("cpow: %.17g %.17g\ncpow of 0: %g %g\ncpow 0 to 0: %g %g\n", p.part[0],
           p.part[1], p0.part[0], p0.part[1], p00.part[0], p00.part[1]);
    p = ((dcomplex_power)(void (*)(void))find(L"ucrtbase.dll", "cpowl"))(base, power);
    printf("cpowl: %.17g %.17g\n", p.part[0], p.part[1]);
    ucrt_fcomplex fb = {{1.5f, 0.5f}}, fp = {{0.75f, -0.25f}};
    ucrt_fcomplex q = ((fcomplex_power)(void (*)(void))find(L"ucrtbase.dll", "cpowf"))(fb, fp);
    printf("cpowf: %.9g %.9g\n", q.part[0], q.part[1]);
    /* For 0.5 - 1.25i the argument is about -1.1903 and the modulus sqrt(1.8125), about 1.3463.
       Both inputs are exact in float too, so the f variants should agree to float precision. */
    printf("carg: %.17g\ncargl: %.17g\ncabsl: %.17g\n",
           ((dcomplex_real)(void (*)(void))find(L"ucrtbase.dll", "carg"))(d),
           ((dcomplex_real)(void (*)(void))find(L"ucrtbase.dll", "cargl"))(d),
           ((dcomplex_real)(void (*)(void))find(L"ucrtbase.dll", "cabsl"))(d));
    printf("cargf: %.9g\ncabsf: %.9g\n",
           ((fcomplex_real)(void (*)(void))find(L"ucrtbase.dll", "cargf"))(f),
           ((fcomplex_real)(void (*)(void))find(L"ucrtbase.dll", "cabsf"))(f));
}

typedef void(__cdecl *invoke_watson)(const wchar_t *, const wchar_t *, const wchar_t *,
                                     unsigned int, UINT_PTR);

int main(int argc, char **argv)
{
    /* This needs a run of its own, since the call would cut off all later output. */
    if (argc > 1 && strcmp(argv[1], "watson") == 0) {
        ((invoke_watson)(void (*)(void))find(L"ucrtbase.dll", "_invoke_watson"))(NULL, NULL,
                                                                                NULL, 0, 0);
        return 0; /* never reached: it ends the process */
    }
    /* These values are exact in binary, so %g prints them without rounding, as in "crealf: 1.5"
       and "cimag: -4.75". */
    ucrt_fcomplex f = {{1.5f, -2.5f}};
    ucrt_dcomplex d = {{3.25, -4.75}};
    fcomplex_part crealf_ = (fcomplex_part)(void (*)(void))find(L"ucrtbase.dll", "crealf");
    fcomplex_part cimagf_ = (fcomplex_part)(void (*)(void))find(L"ucrtbase.dll", "cimagf");
    /* Looked up through an API set name rather than ucrtbase.dll, which exercises that route to
       the function as well. */
    dcomplex_part cimag_ = (dcomplex_part)(void (*)(void))find(L"api-ms-win-crt-math-l1-1-0.dll",
                                                             "cimag");
    dcomplex_part creall_ = (dcomplex_part)(void (*)(void))find(L"ucrtbase.dll", "creall");
    dcomplex_conjugate conj_ = (dcomplex_conjugate)(void (*)(void))find(L"ucrtbase.dll", "conj");
    /* Only tested for being found, not called: it checks that an ordinary, non-complex export
       still resolves. */
    dcomplex_part sqrt_ = (dcomplex_part)(void (*)(void))find(L"ucrtbase.dll", "sqrt");
    printf("crealf: %g\ncimagf: %g\ncimag: %g\ncreall: %g\n", crealf_(f), cimagf_(f),
           cimag_(d), creall_(d));
    ucrt_dcomplex conjugate = conj_(d);
    printf("conj: %g %g\n", conjugate.part[0], conjugate.part[1]);
    printf("forwarded: %s\n", sqrt_ ? "yes" : "no");
    complex_functions();

    variant_to_string to_string =
        (variant_to_string)(void (*)(void))find(L"propsys.dll", "VariantToString");
    VARIANT number, text, empty;
    /* Sizes are passed in characters, not bytes. "Windows 10 Pro" needs 15 with its terminator, so
       it fits in buffer but not in small. */
    WCHAR buffer[16], small[4];
    VariantInit(&number);
    number.vt = VT_I4;
    number.lVal = -123;
    VariantInit(&text);
    text.vt = VT_BSTR;
    /* The variant owns this string, and VariantClear below frees it. The other two variants hold
       nothing that needs freeing. */
    text.bstrVal = SysAllocString(L"Windows 10 Pro");
    VariantInit(&empty);
    HRESULT result = to_string(&number, buffer, 16);
    printf("number: %08lx %ls\n", (unsigned long)result, buffer);
    result = to_string(&text, buffer, 16);
    printf("text: %08lx %ls\n", (unsigned long)result, buffer);
    result = to_string(&text, small, 4);
    printf("truncated: %08lx %ls\n", (unsigned long)result, small);
    /* Overwrites the start of the previous result, so a call that writes nothing prints [xindows
       10 Pro], while an empty string prints []. */
    buffer[0] = L'x';
    result = to_string(&empty, buffer, 16);
    printf("empty: %08lx [%ls]\n", (unsigned long)result, buffer);
    VariantClear(&text);

    process_prng prng = (process_prng)(void (*)(void))find(L"bcryptprimitives.dll", "ProcessPrng");
    BYTE first[32] = {0}, second[32] = {0};
    /* If the first call fails, && skips the second and filled is 0. */
    BOOL filled = prng(first, sizeof first) && prng(second, sizeof second);
    /* Two 32-byte random draws practically never match, so "same" points to constant output. */
    int same = memcmp(first, second, sizeof first) == 0, zeros = 0;
    for (size_t i = 0; i < sizeof first; i++)
        zeros += first[i] == 0;
    /* Random data averages 32/256, or 0.125, zero bytes per buffer, so 8 or more is a sure sign of
       trouble; an untouched buffer counts 32. A good run prints "1 differ 1". */
    printf("prng: %d %s %d\n", filled, same ? "same" : "differ", zeros < 8);
    fflush(stdout);
    return 0;
}
