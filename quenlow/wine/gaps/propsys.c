/* propsys.dll for the test prefix: Wine's own, with the functions Wine 8
 * leaves as stubs that the runtimes under test call, as Microsoft's
 * documentation describes them. Every other export forwards to Wine's
 * propsys, copied into the prefix as builtin_propsys.dll (wine_gaps.py). */
#include <windows.h>
#include <oleauto.h>

#define INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL) /* STRSAFE_E_INSUFFICIENT_BUFFER */

BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, void *reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

/* At most characters - 1 of `text` and a NUL into `buffer`: the rest is
 * cut, and then the result says so. */
static HRESULT copy_text(const WCHAR *text, WCHAR *buffer, UINT characters)
{
    UINT at = 0;
    while (text[at] && at + 1 < characters) {
        buffer[at] = text[at];
        at++;
    }
    buffer[at] = 0;
    return text[at] ? INSUFFICIENT_BUFFER : S_OK;
}

/* VariantToString ("Extracts the variant value of a variant structure to
 * a string", propvarutil.h), as PropVariantToString's remarks describe the
 * extraction: a string is copied, VT_EMPTY gives "", any other value is
 * converted (here with VariantChangeType, to a BSTR), and what cannot be
 * converted gives "" and the error. Called by CPython's _wmi (3.12 on),
 * under platform.system(). */
HRESULT WINAPI VariantToString(const VARIANT *value, WCHAR *buffer, UINT characters)
{
    VARIANT converted;
    HRESULT result;
    if (!buffer || !characters)
        return E_INVALIDARG;
    buffer[0] = 0;
    if (value->vt == VT_EMPTY)
        return S_OK;
    if (value->vt == VT_BSTR)
        return copy_text(value->bstrVal ? value->bstrVal : L"", buffer, characters);
    VariantInit(&converted);
    result = VariantChangeType(&converted, (VARIANT *)value, 0, VT_BSTR);
    if (FAILED(result))
        return result;
    result = copy_text(converted.bstrVal ? converted.bstrVal : L"", buffer, characters);
    VariantClear(&converted);
    return result;
}
