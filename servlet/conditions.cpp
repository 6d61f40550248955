// A servlet's own validators: the request's conditions judged against the
// entity tag and time of its page (httpd/validators.cpp judges), and the
// ETag and Last-Modified lines its answer carries.
#include "httpd/validators.h"
#include "servlet/servlet.h"

int32_t httpd_check_conditions(httpd_conn *c, const char *etag, int64_t last_modified) {
    if (!c || !c->servlet || c->state != CONN_RECEIVING) return -1;
    if (etag && !httpd_etag_listed(etag, etag, true)) return -1; // a well-formed tag lists itself
    char date[HTTPD_DATE_LEN + 1];
    uint16_t before = c->resp_headers_len;
    if (etag && httpd_add_header(c, "ETag", etag) != 0) return -1;
    if (last_modified >= 0) {
        httpd_date_format(last_modified, date);
        if (httpd_add_header(c, "Last-Modified", date) != 0) {
            c->resp_headers_len = before;
            return -1;
        }
    }
    httpd_conditions cond = {};
    if (!httpd_conditions_gather(&cond, c->head_store, c->head_used)) return 200;
    httpd_validators v = {etag, last_modified, plat_utc_seconds()};
    uint32_t m = c->method;
    httpd_verdict verdict = httpd_conditions_judge(&cond, &v, m == METHOD_GET || m == METHOD_HEAD);
    if (verdict == HTTPD_VERDICT_SERVE) return 200;
    int32_t code = verdict == HTTPD_VERDICT_NOT_MODIFIED ? 304 : 412;
    return httpd_set_status(c, code) == 0 ? code : -1;
}
