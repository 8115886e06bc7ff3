"""Endpoint provisioning: a client asks the router to create (control type
8) or to remove (type 9) a durable queue, and the router answers with the
same type, the request's correlation tag and a response code. While held,
requests are recorded and not answered (what a client does with requests
still outstanding when its session goes down)."""

from __future__ import annotations

from . import adctl, dmf
from .gd_consume import build_adctl

AD_PROVISION = 8
AD_DEPROVISION = 9
AD_TYPES = (AD_PROVISION, AD_DEPROVISION)
P_QUEUE_NAME = 7


class Provisions:
    def __init__(self, router):
        self.router = router
        self.reset()

    def reset(self) -> None:
        self.queues: set[str] = set()
        self.hold = False

    def set_hold(self, hold: bool) -> None:
        self.hold = hold

    def provisioned(self) -> list[str]:
        return sorted(self.queues)

    async def handle(self, sess, msg: dmf.Message) -> None:
        _, mtype, params = adctl.parse_last(msg.payload)
        name = dmf.c_text(params.get(P_QUEUE_NAME))
        self.router.events.append(("provision", sess.id, mtype, name, msg.corr_tag))
        if self.hold:
            return
        if mtype == AD_PROVISION:
            code, text = (400, "Already Exists") if name in self.queues else (200, "OK")
            self.queues.add(name)
        else:
            code, text = (200, "OK") if name in self.queues else (503, "Unknown Queue")
            self.queues.discard(name)
        await sess.send(build_adctl(mtype, b"", code=code, text=text, tag=msg.corr_tag))
