"""Stand-in host captcha detector: a visible `.captcha-box` is a captcha."""


class SellerSpriteCaptchaDetector:
    SELECTOR = ".captcha-box:visible"

    def __init__(self):
        self.calls: list = []  # the pages it was asked about, in order

    async def detect(self, page) -> bool:
        self.calls.append(page)
        return await page.locator(self.SELECTOR).count() > 0
