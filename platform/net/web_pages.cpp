// What the server writes: status lines and headers, error pages, redirects,
// the removal question and folder pages, in English or Russian. Names are
// escaped for the page and percent-encoded in links, and a page links only
// to what the server then answers.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/slog.h"
#include "base/smem.h"
#include "platform/net/web_server_int.h"

// Texts in English and Russian.
struct ws_texts {
    const char* title;
    const char* heading;
    const char* upload_prompt;
    const char* send;
    const char* create_dir;
    const char* col_name;
    const char* col_size;
    const char* col_time;
    const char* home;
    const char* parent;
    const char* remove;
    const char* remove_question;
    const char* yes;
    const char* no;
    const char* refused[3];  // headings of the names a change refused, by WS_NOTE_ kind
    const char* more[2];     // around how many more were refused
    const char* why[11];     // why, by WS_WHY_ value
};

static const ws_texts g_texts[2] = {
    {"App File Storage",
     "App File Storage: ",
     "Please specify a file, or a set of files for upload on your device:",
     "Send",
     "Create directory",
     "Name",
     "Size",
     "Mod.time",
     "home",
     "parent directory",
     "(remove)",
     "<center><h1>Remove ",
     "YES",
     "NO",
     {"Not stored:", "Folder not created:", "Not removed:"},
     {"... and ", " more"},
     {"", "the name holds a control character (a tab or a line break)", "a file name may not hold \"/\"",
      "\".\", \"..\" and empty names are not allowed", "the name is kept for files being saved",
      "the name is too long", "it leads outside the served folder", "there is no folder for it on this path",
      "a folder or another non-file has this name",
      "the encoded name (filename*) cannot be read as UTF-8 or ISO-8859-1",
      "a later file of the same upload has this name"}},
    {"Хранилище файлов приложения",
     "Хранилище файлов приложения: ",
     "Укажите один или несколько файлов, которые необходимо загрузить в хранилище:",
     "Загрузить",
     "Создать папку",
     "Имя",
     "Размер",
     "Изменен",
     "корневой каталог (основная папка)",
     "предыдущая папка",
     "(удалить)",
     "<center><h1>Удалить ",
     "ДА",
     "НЕТ",
     {"Не сохранены:", "Папка не создана:", "Не удалено:"},
     {"... и ещё ", ""},
     {"", "в имени есть управляющий символ (табуляция или перевод строки)",
      "имя файла не может содержать «/»", "имена «.», «..» и пустые имена недопустимы",
      "такие имена зарезервированы для временных файлов", "имя слишком длинное",
      "путь ведёт за пределы хранилища", "на этом пути нет папки",
      "так называется папка или другой объект, а не файл",
      "закодированное имя (filename*) не читается как UTF-8 или ISO-8859-1",
      "у следующего файла этой загрузки то же имя"}},
};

// The answer's text is collected whole, then sent as the socket takes it.
void ws_write(ws_conn* c, const void* data, size_t len) {
    if (c->out_failed || !len) return;
    if (c->out_len + len > c->out_cap) {
        size_t cap = c->out_cap ? c->out_cap : WS_OUT_SIZE;
        while (cap < c->out_len + len) cap *= 2;
        char* p = cap <= WS_OUT_MAX ? (char*)smem_resize(c->out, cap) : nullptr;
        if (!p) {
            slog_printf("Answer too large: cut\n");
            c->out_failed = 1;
            return;
        }
        c->out = p;
        c->out_cap = cap;
    }
    memcpy(c->out + c->out_len, data, len);
    c->out_len += len;
}

void ws_text(ws_conn* c, const char* text) {
    ws_write(c, text, strlen(text));
}

void ws_printf(ws_conn* c, const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    if (n > 0) ws_write(c, buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
}

// A name or path as page text: markup characters become entities.
static void ws_html(ws_conn* c, const char* text) {
    for (const char* p = text; *p; p++) {
        switch (*p) {
            case '<':
                ws_text(c, "&lt;");
                break;
            case '>':
                ws_text(c, "&gt;");
                break;
            case '&':
                ws_text(c, "&amp;");
                break;
            case '"':
                ws_text(c, "&quot;");
                break;
            case '\'':
                ws_text(c, "&#39;");
                break;
            default:
                ws_write(c, p, 1);
        }
    }
}

// A refused name as page text: escaped, and its control characters shown
// as they are written in C ("\r", "\t", "\x7F"), marked as code, so that a
// line break or a tab can be seen whatever fonts the browser has.
static void ws_html_shown(ws_conn* c, const char* text) {
    char one[2] = {0, 0};
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*p < 0x20 || *p == 0x7F) {
            const char* e = *p == '\t' ? "\\t" : *p == '\n' ? "\\n" : *p == '\r' ? "\\r" : nullptr;
            if (e)
                ws_printf(c, "<code>%s</code>", e);
            else
                ws_printf(c, "<code>\\x%02X</code>", *p);
        } else {
            one[0] = (char)*p;
            ws_html(c, one);
        }
    }
}

void ws_note(ws_conn* c, int kind, const char* name, int why) {
    if (!c->notes) {
        c->notes = (ws_notes*)smem_alloc(sizeof(ws_notes));
        if (!c->notes) return;
        memset((void*)c->notes, 0, sizeof(ws_notes));
    }
    ws_notes* n = c->notes;
    if (n->count < WS_NOTES_MAX) {
        n->kind[n->count] = (uint8_t)kind;
        n->why[n->count] = (uint8_t)why;
        n->name[n->count] = smem_strdup(name);
    }
    n->count++;
}

// One line for all the names a request refused, however many: a form of
// thousands of them must not cost a line each. Written before the answer
// goes out, or when the connection ends without one.
static void ws_notes_log(ws_conn* c) {
    ws_notes* n = c->notes;
    if (!n || !n->count || n->logged) return;
    n->logged = 1;
    static const char* const k_kinds[3] = {"upload", "folder", "remove"};
    char line[1024], shown[96];
    int len = snprintf(line, sizeof(line), "Names refused and left alone: %d", n->count);
    for (int i = 0; i < n->count && i < WS_NOTES_LOGGED && i < WS_NOTES_MAX; i++) {
        if (len < 0 || (size_t)len >= sizeof(line)) break;
        len += snprintf(line + len, sizeof(line) - (size_t)len, "%s%s \"%s\" (%s)",
                        i ? "; " : ", the first: ", k_kinds[n->kind[i]],
                        ws_masked(n->name[i] ? n->name[i] : "", shown, sizeof(shown)),
                        g_texts[0].why[n->why[i]]);
    }
    slog_printf("%s\n", line);
}

void ws_notes_free(ws_conn* c) {
    if (!c->notes) return;
    ws_notes_log(c);
    for (int i = 0; i < c->notes->count && i < WS_NOTES_MAX; i++) smem_free(c->notes->name[i]);
    c->notes = (ws_notes*)smem_free(c->notes);
}

// The names the request's changes refused, each with why, under a heading
// for what was asked of them.
static void ws_page_notes(ws_conn* c, const ws_texts* t) {
    const ws_notes* n = c->notes;
    if (!n) return;
    int named = n->count < WS_NOTES_MAX ? n->count : WS_NOTES_MAX;
    for (int kind = WS_NOTE_UPLOAD; kind <= WS_NOTE_REMOVE; kind++) {
        int any = 0;
        for (int i = 0; i < named; i++) {
            if (n->kind[i] != kind) continue;
            if (!any++) ws_printf(c, "<p><font color=\"red\">%s</font></p><ul>\r\n", t->refused[kind]);
            ws_text(c, "<li>\"");
            ws_html_shown(c, n->name[i] ? n->name[i] : "");
            ws_printf(c, "\": %s</li>\r\n", t->why[n->why[i]]);
        }
        if (any) ws_text(c, "</ul>\r\n");
    }
    if (n->count > named) {
        ws_printf(c, "<p>%s%d%s</p>\r\n", t->more[0], n->count - named, t->more[1]);
    }
}

static int ws_unreserved(unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
           b == '.' || b == '_' || b == '~' || b == '/';
}

// A name or path inside a link: everything but unreserved characters and '/'
// percent-encoded, so that decoding the request gives the name back ('+',
// '?', '%' and '#' included) and nothing leaves the attribute.
void ws_url(ws_conn* c, const char* text) {
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        unsigned char b = *p;
        if (ws_unreserved(b)) {
            ws_write(c, p, 1);
        } else {
            char e[3] = {'%', hex[b >> 4], hex[b & 15]};
            ws_write(c, e, 3);
        }
    }
}

static size_t ws_url_len(const char* text) {
    size_t n = 0;
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) n += ws_unreserved(*p) ? 1 : 3;
    return n;
}

const char* ws_reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 303:
            return "See Other";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 417:
            return "Expectation Failed";
        case 501:
            return "Not Implemented";
        case 505:
            return "HTTP Version Not Supported";
        case 507:
            return "Insufficient Storage";
        default:
            return "Internal Server Error";
    }
}

// Status line and headers. The server's own pages may run no script at all;
// files always go out as downloads, never rendered from this origin.
void ws_answer_head(ws_conn* c, int status, int kind, int64_t length, const char* file_name) {
    ws_notes_log(c);
    ws_printf(c, "HTTP/1.0 %d %s\r\n", status, ws_reason(status));
    ws_printf(c, "Server: %s\r\n", ws_server_name());
    ws_text(c, "Connection: close\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n");
    if (kind == WS_FILE) {
        ws_text(
            c,
            "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename*=UTF-8''");
        ws_url(c, file_name);
        ws_text(c, "\r\n");
    } else {
        ws_text(c,
                "Content-Type: text/html; charset=utf-8\r\n"
                "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                "frame-ancestors 'none'; base-uri 'none'\r\n");
    }
    if (length >= 0) ws_printf(c, "Content-Length: %lld\r\n", (long long)length);
    ws_text(c, "\r\n");
    c->head_len = c->out_len;
}

// Sent at once where the socket takes it, since the client waits for it
// before sending its body; what it does not take goes out ahead of the
// answer. Interim answers exist from HTTP/1.1 on: a 1.0 client sends its
// body without waiting, and its expectation is ignored (RFC 9110 section
// 10.1.1). The final answer stays HTTP/1.0.
void ws_continue(ws_conn* c) {
    if (c->expect != WS_EXPECT_CONTINUE || c->minor < 1 || c->body_left <= 0) return;
    ws_text(c, "HTTP/1.1 100 Continue\r\n\r\n");
    while (c->out_pos < c->out_len) {
        ssize_t n = send(c->sock, c->out + c->out_pos, c->out_len - c->out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        c->out_pos += (size_t)n;
        c->queued += (uint64_t)n;
    }
}

void ws_error_page(ws_conn* c, int status) {
    ws_answer_head(c, status, WS_PAGE, -1, nullptr);
    ws_printf(c, "<HTML>\n<HEAD>\n<TITLE>Server Error %d</TITLE>\n</HEAD>\n\n", status);
    ws_printf(c, "<BODY>\n<H1>Server Error %d</H1>\n", status);
    ws_text(c, "<P>The request could not be completed.</P>\n");
    if (status == 411)
        ws_text(c, "<P>A body must come with its Content-Length; chunked bodies are not read.</P>\n");
    if (status == 507) ws_text(c, "<P>The file could not be stored: no room for it.</P>\n");
    ws_text(c, "</BODY>\n</HTML>\n");
    slog_printf("Server error %d: the request could not be completed\n", status);
}

// A redirect to a path of this server: the path always begins with a single
// '/', so that no browser reads it as another host.
void ws_redirect(ws_conn* c, int status, const char* path, const char* suffix) {
    ws_notes_log(c);
    ws_printf(c, "HTTP/1.0 %d %s\r\n", status, ws_reason(status));
    ws_printf(c, "Server: %s\r\n", ws_server_name());
    ws_text(c, "Connection: close\r\nCache-Control: no-store\r\nLocation: /");
    while (*path == '/') path++;
    ws_url(c, path);
    ws_text(c, suffix);
    ws_text(c, "\r\nContent-Length: 0\r\n\r\n");
    c->head_len = c->out_len;
}

static void ws_doc_head(ws_conn* c, const ws_texts* t) {
    ws_text(c,
            "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width, "
            "initial-scale=1\"><title>");
    ws_text(c, t->title);
    ws_text(c, "</title></head><body>\r\n");
}

void ws_remove_question(ws_conn* c, const char* name) {
    const ws_texts* t = &g_texts[c->russian];
    ws_doc_head(c, t);
    ws_text(c, t->remove_question);
    ws_text(c, "\"");
    ws_html(c, name);
    // The removal itself is a POST of this page's own form.
    ws_text(c, "\"?<br><form method=\"post\" action=\"");
    ws_url(c, c->url_path);
    ws_text(c, "?R");
    ws_url(c, name);
    ws_printf(c, "\"><input type=\"submit\" value=\"%s\"></form> <a href=\"", t->yes);
    ws_url(c, c->url_path);
    ws_printf(c, "\"><font color=\"red\">%s</font></a></h1></center>", t->no);
    ws_text(c, "</body></html>\r\n");
}

static void ws_size_text(uint64_t size, char* out, size_t out_size) {
    static const char* const units[] = {"", "K", "M", "G"};
    int u = 0;
    while (size > 1024 && u < 3) {
        size /= 1024;
        u++;
    }
    if (size == 0)
        out[0] = 0;
    else
        snprintf(out, out_size, "%d%s", (int)size, units[u]);
}

// The folder page's beginning: the document head, the forms, the table's
// header and the home and parent rows. Its rows follow in steps.
static void ws_page_top(ws_conn* c, const ws_texts* t, int root_flag) {
    ws_doc_head(c, t);
    ws_text(c, "<h1>");
    ws_text(c, t->heading);
    ws_html(c, c->url_path);
    ws_text(c, "</h1>\r\n");
    ws_page_notes(c, t);
    ws_text(c, "<form action=\"");
    ws_url(c, c->url_path);
    ws_text(c, "\" enctype=\"multipart/form-data\" method=\"post\" accept-charset=\"utf-8\"><p>");
    ws_text(c, t->upload_prompt);
    ws_text(c, "<br>\r\n");
    for (int i = 1; i <= 4; i++) ws_printf(c, "<input type=\"file\" name=\"f%d\" size=\"40\"><br>\r\n", i);
    ws_printf(c, "<input type=\"submit\" value=\"%s\"></p></form>\r\n", t->send);
    ws_text(c, "<form action=\"");
    ws_url(c, c->url_path);
    ws_printf(c,
              "\" method=\"post\" accept-charset=\"utf-8\"><input type=\"text\" name=\"d\" size=\"40\"> "
              "<input type=\"submit\" value=\"%s\"></form>\r\n",
              t->create_dir);
    ws_printf(c, "<table><tr><th>%s</th><th>%s</th><th>%s</th><th></th></tr>\r\n", t->col_name, t->col_size,
              t->col_time);
    if (!root_flag) {
        ws_printf(c, "<tr><td><a href=\"/\"><b>.. [%s]</b></a></td><td></td><td></td><td></td></tr>\r\n",
                  t->home);
        ws_printf(c, "<tr><td><a href=\"../\"><b>.. [%s]</b></a></td><td></td><td></td><td></td></tr>\r\n",
                  t->parent);
    }
}

// 1 when the server answers what an entry's links ask for: its path, as
// the request names it and as it really lies, within the system's path
// limit, and the longest request for it (its removal, the page's path and
// the name percent-encoded) within a request line.
static int ws_link_ok(ws_conn* c, const char* name, int is_folder) {
    size_t len = strlen(name) + (is_folder ? 1 : 0);
    size_t asked = strlen(webserver_state.root) + strlen(c->url_path) + len;
    size_t real = strlen(c->folder) + 1 + len;
    size_t line = sizeof("POST ") + ws_url_len(c->url_path) + 2 + ws_url_len(name) + 1 + sizeof(" HTTP/1.1");
    return asked < PATH_MAX && real < PATH_MAX && line <= WS_LINE_MAX;
}

// One entry's row of the folder page: a link to it and to its removal, or
// its name alone when its links would be refused.
static void ws_page_row(ws_conn* c, const ws_texts* t, const char* name, int is_folder) {
    int linked = ws_link_ok(c, name, is_folder);
    ws_text(c, "<tr><td>");
    if (linked) {
        ws_text(c, "<a href=\"");
        ws_url(c, name);
        if (is_folder) ws_text(c, "/");
        ws_text(c, "\">");
    }
    if (is_folder) ws_text(c, "<b>");
    ws_html(c, name);
    if (is_folder) ws_text(c, "/</b>");
    ws_text(c, linked ? "</a></td>" : "</td>");
    char size_text[32] = "", time_text[64] = "";
    if (!is_folder) {
        int n = snprintf(c->path2, sizeof(c->path2), "%s/%s", c->folder, name);
        struct stat st;
        int ok = n > 0 && (size_t)n < sizeof(c->path2) &&
                 (c->folder_fd >= 0 ? fstatat(c->folder_fd, name, &st, AT_SYMLINK_NOFOLLOW)
                                    : lstat(c->path2, &st)) == 0;
        if (ok && S_ISLNK(st.st_mode)) {
            // A link is described only when it stays inside.
            char real[WS_PATH_SIZE];
            ok = ws_realpath(c->path2, real) == 0 && ws_inside_root(real) && stat(real, &st) == 0;
        }
        struct tm tmv;
        time_t mt = ok ? st.st_mtime : 0;
        if (ok && localtime_r(&mt, &tmv)) {
            ws_size_text((uint64_t)st.st_size, size_text, sizeof(size_text));
            snprintf(time_text, sizeof(time_text), "%04d.%02d.%02d %02d:%02d", tmv.tm_year + 1900,
                     tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
        }
    }
    ws_printf(c, "<td>%s</td><td>%s</td><td>", size_text, time_text);
    if (linked) {
        ws_text(c, "<a href=\"?r");
        ws_url(c, name);
        ws_printf(c, "\"><font color=\"red\">%s</font></a>", t->remove);
    }
    ws_text(c, "</td></tr>\r\n");
}

void ws_page_begin(ws_conn* c) {
    ws_page_top(c, &g_texts[c->russian], strcmp(c->url_path, "/") == 0);
    slist_init(&c->entries);
    c->has_entries = 1;
    c->row = 0;
    c->folder_fd = open(c->folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    c->find = (sfs_find_info*)smem_alloc(sizeof(sfs_find_info));
    if (!c->find) return;
    memset(c->find, 0, sizeof(*c->find));
    int n = snprintf(c->path, sizeof(c->path), "%s/", c->folder);
    c->find->path = c->path;
    if (n <= 0 || (size_t)n >= sizeof(c->path) || !sfs_find_first(c->find)) {
        sfs_find_close(c->find);
        c->find = (sfs_find_info*)smem_free(c->find);
    }
}

void ws_page_end(ws_conn* c) {
    if (c->find) {
        sfs_find_close(c->find);
        c->find = (sfs_find_info*)smem_free(c->find);
    }
    if (c->has_entries) slist_deinit(&c->entries);
    c->has_entries = 0;
    if (c->folder_fd >= 0) close(c->folder_fd);
    c->folder_fd = -1;
}

// One step of the page: up to WS_PAGE_ENTRIES of the folder's entries read
// (sorted, folders first, once all are in), or up to WS_PAGE_ENTRIES rows
// written, so that a large folder holds none of the worker's other clients.
int ws_page_some(ws_conn* c) {
    const ws_texts* t = &g_texts[c->russian];
    if (c->find) {
        for (int i = 0; i < WS_PAGE_ENTRIES; i++) {
            const char* name = c->find->name;
            // Temporary files are saves in progress or left over.
            if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !ws_temp_name(name, nullptr))
                slist_add_item(name, c->find->is_folder ? 1 : 0, &c->entries);
            if (!sfs_find_next(c->find)) {
                sfs_find_close(c->find);
                c->find = (sfs_find_info*)smem_free(c->find);
                slist_sort(&c->entries);
                break;
            }
        }
        return 0;
    }
    uint32_t count = slist_get_count(&c->entries);
    for (int i = 0; i < WS_PAGE_ENTRIES && c->row < count; i++, c->row++)
        ws_page_row(c, t, slist_get_item((int)c->row, &c->entries),
                    slist_get_attr((int)c->row, &c->entries) == 1);
    if (c->row < count) return 0;
    ws_text(c, "</table>\r\n");
    ws_text(c, "</body></html>\r\n");
    ws_page_end(c);
    return 1;
}
