-- wrk script of the benchmark's POST pages: every request is a POST of the
-- body in BENCH_POST_BODY with the Content-Type in BENCH_POST_TYPE; the
-- report line at the end is wrk_report.lua's (BENCH_REPORT_LUA names it).
wrk.method = "POST"
wrk.body = os.getenv("BENCH_POST_BODY")
wrk.headers["Content-Type"] = os.getenv("BENCH_POST_TYPE")
dofile(os.getenv("BENCH_REPORT_LUA"))
