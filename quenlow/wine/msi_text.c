/*
 * msi_text.exe: puts text that Windows-1252 cannot hold into a Windows
 * Installer package, through the Windows API's own msi.dll, run under Wine.
 *
 *   msi_text.exe PACKAGE FOLDER
 *
 * msitools writes a package's strings in one ANSI code page and loses what
 * it cannot encode (a file named データ.txt is stored nameless), so the
 * package is built with placeholders and mended here: the database is
 * given code page 65001 (UTF-8) by importing FOLDER\_ForceCodepage.idt,
 * then each line of FOLDER\plan.txt, UTF-8, is carried out:
 *
 *   cell <TAB> TABLE <TAB> COLUMN <TAB> TEXT <TAB> KEY <TAB> s|i <TAB> VALUE ...
 *     UPDATE `TABLE` SET `COLUMN` = TEXT WHERE `KEY` = VALUE AND ...,
 *     each key a string (s) or an integer (i);
 *   summary <TAB> PID <TAB> TEXT
 *     the summary information's property PID set to TEXT, once its code
 *     page (PID 1) is 65001.
 *
 * Tabs, line ends and backslashes in TEXT and VALUE are written as \t,
 * \n, \r and \\. Everything is committed at the end, or nothing: a failure
 * is one line on standard error and exit status 1.
 */
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#define MAX_FIELDS 16
#define TEXT_UNITS 8192
#define PID_CODEPAGE 1
#define UTF8_CODEPAGE 65001

static void Fail(const wchar_t *what, UINT status) {
  static wchar_t line[TEXT_UNITS];
  wsprintfW(line, L"msi_text: %s failed (%u)\n", what, status);
  static char bytes[TEXT_UNITS * 3];
  const int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, bytes, sizeof bytes, NULL, NULL);
  DWORD written;
  if (size > 1) WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes, (DWORD)size - 1, &written, NULL);
  ExitProcess(1);
}

/* `field` with its escapes undone, in place. */
static void Unescape(wchar_t *field) {
  wchar_t *to = field;
  for (const wchar_t *at = field; *at; ++at) {
    if (*at == L'\\' && at[1]) {
      ++at;
      *to++ = *at == L't' ? L'\t' : *at == L'n' ? L'\n' : *at == L'r' ? L'\r' : *at;
    } else {
      *to++ = *at;
    }
  }
  *to = 0;
}

/* Splits `line` at its tabs into at most MAX_FIELDS fields; their count. */
static int Split(wchar_t *line, wchar_t **fields) {
  int count = 0;
  fields[count++] = line;
  for (wchar_t *at = line; *at && count < MAX_FIELDS; ++at) {
    if (*at == L'\t') {
      *at = 0;
      fields[count++] = at + 1;
    }
  }
  for (int i = 0; i < count; ++i) Unescape(fields[i]);
  return count;
}

static void Cell(MSIHANDLE database, wchar_t **fields, int count) {
  if (count < 7 || (count - 4) % 3 != 0) Fail(L"reading a cell line of the plan", 0);
  static wchar_t query[TEXT_UNITS];
  wsprintfW(query, L"UPDATE `%s` SET `%s` = ?", fields[1], fields[2]);
  for (int key = 4; key < count; key += 3) {
    lstrcatW(query, key == 4 ? L" WHERE `" : L" AND `");
    lstrcatW(query, fields[key]);
    lstrcatW(query, L"` = ?");
  }
  MSIHANDLE view = 0;
  UINT status = MsiDatabaseOpenViewW(database, query, &view);
  if (status != ERROR_SUCCESS) Fail(query, status);
  const int keys = (count - 4) / 3;
  MSIHANDLE record = MsiCreateRecord((UINT)(1 + keys));
  MsiRecordSetStringW(record, 1, fields[3]);
  for (int key = 0; key < keys; ++key) {
    const wchar_t *kind = fields[5 + key * 3];
    const wchar_t *value = fields[6 + key * 3];
    if (kind[0] == L'i') {
      MsiRecordSetInteger(record, (UINT)(2 + key), _wtoi(value));
    } else {
      MsiRecordSetStringW(record, (UINT)(2 + key), value);
    }
  }
  status = MsiViewExecute(view, record);
  if (status != ERROR_SUCCESS) Fail(query, status);
  MsiCloseHandle(record);
  MsiViewClose(view);
  MsiCloseHandle(view);
}

/* Quirk: the summary's strings are bytes in its code page, and Wine's
 * MsiSummaryInfoSetPropertyW turns the text into the process's ANSI code
 * page (1252 here), writing a question mark for each character outside it;
 * so the text goes in as UTF-8 bytes through the A function, as the
 * summary's code page, 65001, says it is. */
static void Summary(MSIHANDLE information, wchar_t **fields, int count) {
  if (count != 3) Fail(L"reading a summary line of the plan", 0);
  static char bytes[TEXT_UNITS * 3];
  if (!WideCharToMultiByte(CP_UTF8, 0, fields[2], -1, bytes, sizeof bytes, NULL, NULL)) {
    Fail(L"writing a summary text as UTF-8", GetLastError());
  }
  const UINT status = MsiSummaryInfoSetPropertyA(information, (UINT)_wtoi(fields[1]), VT_LPSTR,
                                                 0, NULL, bytes);
  if (status != ERROR_SUCCESS) Fail(L"MsiSummaryInfoSetPropertyA", status);
}

/* The plan file, read whole and turned into UTF-16. */
static wchar_t *ReadPlan(const wchar_t *path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) Fail(L"opening the plan", GetLastError());
  const DWORD size = GetFileSize(file, NULL);
  char *bytes = HeapAlloc(GetProcessHeap(), 0, size + 1);
  DWORD read = 0;
  if (!bytes || !ReadFile(file, bytes, size, &read, NULL) || read != size) {
    Fail(L"reading the plan", GetLastError());
  }
  CloseHandle(file);
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, (int)size, NULL, 0);
  wchar_t *text = HeapAlloc(GetProcessHeap(), 0, (units + 1) * sizeof(wchar_t));
  if (size && (!text || !MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, (int)size,
                                             text, units))) {
    Fail(L"reading the plan as UTF-8", GetLastError());
  }
  text[size ? units : 0] = 0;
  return text;
}

int wmain(int argc, wchar_t **argv) {
  if (argc != 3) Fail(L"usage: msi_text.exe PACKAGE FOLDER", 0);
  MSIHANDLE database = 0;
  UINT status = MsiOpenDatabaseW(argv[1], MSIDBOPEN_TRANSACT, &database);
  if (status != ERROR_SUCCESS) Fail(L"MsiOpenDatabaseW", status);
  status = MsiDatabaseImportW(database, argv[2], L"_ForceCodepage.idt");
  if (status != ERROR_SUCCESS) Fail(L"importing _ForceCodepage.idt", status);
  static wchar_t plan[MAX_PATH * 2];
  wsprintfW(plan, L"%s\\plan.txt", argv[2]);
  wchar_t *text = ReadPlan(plan);
  MSIHANDLE information = 0;
  wchar_t *fields[MAX_FIELDS];
  for (wchar_t *line = text; *line;) {
    wchar_t *end = line;
    while (*end && *end != L'\n') ++end;
    const int last = *end == 0;
    *end = 0;
    if (*line) {
      const int count = Split(line, fields);
      if (lstrcmpW(fields[0], L"cell") == 0) {
        Cell(database, fields, count);
      } else if (lstrcmpW(fields[0], L"summary") == 0) {
        if (!information) {
          status = MsiGetSummaryInformationW(database, NULL, 20, &information);
          if (status != ERROR_SUCCESS) Fail(L"MsiGetSummaryInformationW", status);
          status = MsiSummaryInfoSetPropertyW(information, PID_CODEPAGE, VT_I2, UTF8_CODEPAGE,
                                              NULL, NULL);
          if (status != ERROR_SUCCESS) Fail(L"setting the summary's code page", status);
        }
        Summary(information, fields, count);
      } else {
        Fail(L"reading the plan: a line of an unknown kind", 0);
      }
    }
    if (last) break;
    line = end + 1;
  }
  if (information) {
    status = MsiSummaryInfoPersist(information);
    if (status != ERROR_SUCCESS) Fail(L"MsiSummaryInfoPersist", status);
    MsiCloseHandle(information);
  }
  status = MsiDatabaseCommit(database);
  if (status != ERROR_SUCCESS) Fail(L"MsiDatabaseCommit", status);
  MsiCloseHandle(database);
  return 0;
}
