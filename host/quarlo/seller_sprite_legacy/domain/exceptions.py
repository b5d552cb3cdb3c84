"""Stand-in host SellerSprite exceptions."""


class SellerSpriteError(Exception):
    """A SellerSprite collection failure."""

    code = "SELLER_SPRITE_ERROR"


class SellerSpriteCaptchaRequiredError(SellerSpriteError):
    """The site shows a captcha that a person must solve."""

    code = "SELLER_SPRITE_CAPTCHA_REQUIRED"


class SellerSpriteLoginRequiredError(SellerSpriteError):
    """The browser profile holds no SellerSprite login."""

    code = "SELLER_SPRITE_LOGIN_REQUIRED"


class SellerSpriteDependencyError(SellerSpriteError):
    """A package the collector needs is not installed."""

    code = "SELLER_SPRITE_DEPENDENCY_MISSING"
