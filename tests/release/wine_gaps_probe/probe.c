/* Calls each function that wine_gaps/ fills, through the prefix's own
 * DLLs as an extension would reach them, and prints what each gave, one
 * "name: value" line each. Run as python.exe, a program the fills are
 * turned on for. */
#include <windows.h>
#include <oleauto.h>
#include <stdio.h>

typedef struct { float part[2]; } ucrt_fcomplex;
typedef struct { double part[2]; } ucrt_dcomplex;
typedef HRESULT(WINAPI *variant_to_string)(const VARIANT *, WCHAR *, UINT);
typedef BOOL(WINAPI *process_prng)(BYTE *, SIZE_T);
typedef float (*fcomplex_part)(ucrt_fcomplex);
typedef double (*dcomplex_part)(ucrt_dcomplex);
typedef ucrt_dcomplex (*dcomplex_conjugate)(ucrt_dcomplex);

static FARPROC find(const wchar_t *dll, const char *name)
{
    HMODULE module = LoadLibraryW(dll);
    return module ? GetProcAddress(module, name) : NULL;
}

int main(void)
{
    ucrt_fcomplex f = {{1.5f, -2.5f}};
    ucrt_dcomplex d = {{3.25, -4.75}};
    fcomplex_part crealf_ = (fcomplex_part)(void (*)(void))find(L"ucrtbase.dll", "crealf");
    fcomplex_part cimagf_ = (fcomplex_part)(void (*)(void))find(L"ucrtbase.dll", "cimagf");
    dcomplex_part cimag_ = (dcomplex_part)(void (*)(void))find(L"api-ms-win-crt-math-l1-1-0.dll",
                                                             "cimag");
    dcomplex_part creall_ = (dcomplex_part)(void (*)(void))find(L"ucrtbase.dll", "creall");
    dcomplex_conjugate conj_ = (dcomplex_conjugate)(void (*)(void))find(L"ucrtbase.dll", "conj");
    dcomplex_part sqrt_ = (dcomplex_part)(void (*)(void))find(L"ucrtbase.dll", "sqrt");
    printf("crealf: %g\ncimagf: %g\ncimag: %g\ncreall: %g\n", crealf_(f), cimagf_(f),
           cimag_(d), creall_(d));
    ucrt_dcomplex conjugate = conj_(d);
    printf("conj: %g %g\n", conjugate.part[0], conjugate.part[1]);
    printf("forwarded: %s\n", sqrt_ ? "yes" : "no");

    variant_to_string to_string =
        (variant_to_string)(void (*)(void))find(L"propsys.dll", "VariantToString");
    VARIANT number, text, empty;
    WCHAR buffer[16], small[4];
    VariantInit(&number);
    number.vt = VT_I4;
    number.lVal = -123;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"Windows 10 Pro");
    VariantInit(&empty);
    HRESULT result = to_string(&number, buffer, 16);
    printf("number: %08lx %ls\n", (unsigned long)result, buffer);
    result = to_string(&text, buffer, 16);
    printf("text: %08lx %ls\n", (unsigned long)result, buffer);
    result = to_string(&text, small, 4);
    printf("truncated: %08lx %ls\n", (unsigned long)result, small);
    buffer[0] = L'x';
    result = to_string(&empty, buffer, 16);
    printf("empty: %08lx [%ls]\n", (unsigned long)result, buffer);
    VariantClear(&text);

    process_prng prng = (process_prng)(void (*)(void))find(L"bcryptprimitives.dll", "ProcessPrng");
    BYTE first[32] = {0}, second[32] = {0};
    BOOL filled = prng(first, sizeof first) && prng(second, sizeof second);
    int same = memcmp(first, second, sizeof first) == 0, zeros = 0;
    for (size_t i = 0; i < sizeof first; i++)
        zeros += first[i] == 0;
    printf("prng: %d %s %d\n", filled, same ? "same" : "differ", zeros < 8);
    fflush(stdout);
    return 0;
}
