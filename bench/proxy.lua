-- wrk script: requests go to the proxy with absolute URIs, as a browser's do.
-- The origin is given in the environment as ORIGIN (host:port), the path as
-- TARGET_PATH (default "/").  The request is built once: wrk then spends its
-- time on the network, not in Lua.
local origin = os.getenv("ORIGIN") or "127.0.0.1:8000"
local path = os.getenv("TARGET_PATH") or "/"
local req = wrk.format("GET", "http://" .. origin .. path, {["Host"] = origin})
request = function()
  return req
end
