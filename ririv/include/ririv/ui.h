/* ririv: the gateway's web UI: pages, URL handlers and UI sessions.
 *
 * The UI is served over HTTP/1.1. A page is registered with a title and the URL of its
 * content and is listed on the UI's front page ("/"); a registered page URL is served as
 * HTML. A URL handler answers requests for one path ("/api/status"): a get handler GET
 * requests (text = the query string, without "?"), a JSON handler POST requests with a
 * JSON body (text = the body). flag is 1 when the request carries a valid session.
 * The handler returns the answer as a heap string that the SDK frees, or NULL for no
 * answer (the client gets 404). The serving thread waits in the handler holding none of
 * the SDK's locks, so a handler may call any ui function; a URL deregistration therefore
 * never waits for a call in progress, which may still finish after it returned.
 */
#ifndef RIRIV_UI_H
#define RIRIV_UI_H

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of session events. */
enum {
  QM_UI_SESSION_ADD = 0,
  QM_UI_SESSION_DEL = 1,
  QM_UI_SESSION_PURGE = 2,
};

typedef char *(*qm_ui_url_cb)(const char *text, int flag, void *context);
typedef void (*qm_ui_session_cb)(int session, int kind);

/* title identifies the page; url is where its content is served. */
QM_API int qm_ui_register_page(const char *title, const char *url);
QM_API int qm_ui_deregister_page(const char *title);
/* A URL is registered at most once per kind: a second registration gives
 * QM_STATUS_RESOURCE_BUSY. The URL alone names the registration. */
QM_API int qm_ui_register_get_callback(const char *url, qm_ui_url_cb callback, void *context);
QM_API int qm_ui_register_json_callback(const char *url, qm_ui_url_cb callback, void *context);
QM_API int qm_ui_deregister_get_callback(const char *url);
QM_API int qm_ui_deregister_json_callback(const char *url);
/* One session listener per client; its deregistration waits for a call in progress. */
QM_API int qm_ui_register_session_callback(qm_ui_session_cb callback);
QM_API int qm_ui_deregister_session_callback(void);

#ifdef __cplusplus
}
#endif

#endif
